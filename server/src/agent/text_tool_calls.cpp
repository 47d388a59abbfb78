// Recognising tool calls written as text and removing their blocks from the answer.
#include "agent/text_tool_calls.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"

namespace qyx::agent {

namespace {

constexpr auto npos = std::string_view::npos;

constexpr std::string_view kToolCallOpen = "<tool_call>";
constexpr std::string_view kToolCallClose = "</tool_call>";
constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kParameterOpen = "<parameter=";
constexpr std::string_view kParameterClose = "</parameter>";

// The marker is two U+FF5C, "DSML", two U+FF5C; a space separates it from the tag word.
constexpr std::string_view kCallsOpen = "<｜｜DSML｜｜ calls>";
constexpr std::string_view kCallsClose = "</｜｜DSML｜｜ calls>";
constexpr std::string_view kInvokeOpen = "<｜｜DSML｜｜ invoke name=\"";
constexpr std::string_view kInvokeClose = "</｜｜DSML｜｜ invoke>";
constexpr std::string_view kDsmlParamOpen = "<｜｜DSML｜｜ parameter name=\"";
constexpr std::string_view kDsmlParamClose = "</｜｜DSML｜｜ parameter>";

struct FoundCall {
  std::string name;
  nlohmann::json arguments;
};

// Removes from `text`, in place, every block from `open` to the first `close` after it, in the
// order in which searching the whole text again after each removal finds them, and hands each
// block (tags included) to on_block. Such a search also finds a tag that a removal joins from the
// text on both sides of the block; only the last open.size()-1 kept bytes can start one, so the
// text is read once instead of once per block.
template <class OnBlock>
void remove_blocks(std::string& text, std::string_view open, std::string_view close, OnBlock on_block) {
  // text[0, kept) is the kept text, which holds no whole opening tag; text[next, end) is unread.
  // Kept bytes are moved down, never past `next`, so the unread part stays as it was.
  const std::string_view all(text);
  std::size_t kept = 0, next = 0;
  for (;;) {
    std::optional<std::size_t> joined;
    for (std::size_t k = kept >= open.size() ? kept - open.size() + 1 : 0; k < kept; ++k) {
      std::string_view tail = all.substr(k, kept - k);
      if (open.starts_with(tail) && all.substr(next).starts_with(open.substr(tail.size()))) {
        joined = k;
        break;
      }
    }
    if (joined) {
      const std::size_t close_at = all.find(close, next + open.size() - (kept - *joined));
      if (close_at == npos) break;
      const std::size_t end = close_at + close.size();
      std::string block(all.substr(*joined, kept - *joined));
      block.append(all.substr(next, end - next));
      on_block(std::string_view(block));
      kept = *joined;
      next = end;
      continue;
    }
    const std::size_t at = all.find(open, next);
    if (at == npos) break;
    const std::size_t close_at = all.find(close, at + open.size());
    if (close_at == npos) break;
    const std::size_t end = close_at + close.size();
    on_block(all.substr(at, end - at));
    std::memmove(text.data() + kept, text.data() + next, at - next);
    kept += at - next;
    next = end;
  }
  if (kept == next) return;
  std::memmove(text.data() + kept, text.data() + next, text.size() - next);
  text.resize(kept + (text.size() - next));
}

void trim_in_place(std::string& text) {
  const std::string_view t = core::trim_unicode(text);
  const std::size_t begin = static_cast<std::size_t>(t.data() - text.data()), size = t.size();
  text.resize(begin + size);
  text.erase(0, begin);
}

std::optional<FoundCall> function_form_call(std::string_view body) {
  const std::size_t f = body.find(kFunctionOpen);
  if (f == npos) return std::nullopt;
  std::string_view after = body.substr(f + kFunctionOpen.size());
  const std::size_t gt = after.find('>');
  std::string_view name = core::trim_unicode(gt == npos ? after : after.substr(0, gt));
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;

  FoundCall call{std::string(name), nlohmann::json::object()};
  if (gt == npos) return call;
  std::string_view rest = after.substr(gt + 1);
  for (;;) {
    const std::size_t p = rest.find(kParameterOpen);
    if (p == npos) break;
    std::string_view param = rest.substr(p + kParameterOpen.size());
    const std::size_t key_end = param.find('>');
    if (key_end == npos) break;
    // Keys are made valid UTF-8 here: written out, two keys that differ only in invalid bytes
    // would become one repeated key of the arguments object.
    std::string key = core::utf8_lossy(core::trim_unicode(param.substr(0, key_end)));
    std::string_view value = param.substr(key_end + 1);
    const std::size_t close = value.find(kParameterClose);
    call.arguments[key] = std::string(core::trim_unicode(close == npos ? value : value.substr(0, close)));
    if (close == npos) break;
    rest = value.substr(close + kParameterClose.size());
  }
  return call;
}

std::optional<FoundCall> tagged_block_call(std::string_view block) {
  std::string_view body = block;
  while (body.starts_with(kToolCallOpen)) body.remove_prefix(kToolCallOpen.size());
  while (body.ends_with(kToolCallClose)) body.remove_suffix(kToolCallClose.size());
  body = core::trim_unicode(body);
  if (body.starts_with('{')) {
    if (auto v = core::parse_json(body); v && v->is_object()) {
      auto name = v->find("name");
      if (name != v->end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
        auto args = v->find("arguments");
        return FoundCall{name->get<std::string>(), args != v->end() ? *args : nlohmann::json::object()};
      }
    }
  }
  return function_form_call(body);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = s.find(from, pos)) != npos; pos = at + from.size()) {
    out.append(s, pos, at - pos);
    out.append(to);
  }
  if (pos == 0) return;
  out.append(s, pos);
  s = std::move(out);
}

nlohmann::json dsml_parameters(std::string_view inv) {
  auto args = nlohmann::json::object();
  std::size_t pos = 0;
  for (std::size_t p; (p = inv.find(kDsmlParamOpen, pos)) != npos;) {
    const std::size_t key_start = p + kDsmlParamOpen.size();
    const std::size_t quote = inv.find('"', key_start);
    if (quote == npos) break;
    const std::size_t gt = inv.find('>', quote);
    if (gt == npos) break;
    const std::size_t close = inv.find(kDsmlParamClose, gt + 1);
    if (close == npos) break;
    std::string key = core::utf8_lossy(core::trim_unicode(inv.substr(key_start, quote - key_start)));  // valid UTF-8, as in the function form
    const std::string_view attrs = inv.substr(quote, gt - quote);
    std::string value(core::trim_unicode(inv.substr(gt + 1, close - gt - 1)));
    // In this order, so "&amp;lt;" stays "&lt;".
    replace_all(value, "&lt;", "<");
    replace_all(value, "&gt;", ">");
    replace_all(value, "&quot;", "\"");
    replace_all(value, "&amp;", "&");
    if (key == "old_text" || key == "old_string") key = "old";
    else if (key == "new_text" || key == "new_string") key = "new";
    if (attrs.find("string=\"true\"") != npos) {
      args[key] = std::move(value);
    } else if (auto v = core::parse_json(value)) {
      args[key] = std::move(*v);
    } else {
      args[key] = std::move(value);
    }
    pos = close + kDsmlParamClose.size();
  }
  return args;
}

void dsml_calls(std::string_view block, std::vector<FoundCall>& found) {
  std::string_view body = block.substr(kCallsOpen.size(), block.size() - kCallsOpen.size() - kCallsClose.size());
  std::size_t pos = 0;
  for (std::size_t p; (p = body.find(kInvokeOpen, pos)) != npos;) {
    const std::size_t name_start = p + kInvokeOpen.size();
    const std::size_t quote = body.find('"', name_start);
    if (quote == npos) return;
    const std::size_t gt = body.find('>', quote);
    if (gt == npos) return;
    const std::size_t close = body.find(kInvokeClose, gt + 1);
    if (close == npos) return;
    std::string_view name = core::trim_unicode(body.substr(name_start, quote - name_start));
    nlohmann::json args = dsml_parameters(body.substr(gt + 1, close - gt - 1));
    if (!name.empty()) found.push_back({std::string(name), std::move(args)});
    pos = close + kInvokeClose.size();
  }
}

}  // namespace

void parse_text_tool_calls(std::string& text, std::vector<llm::ToolCall>& calls) {
  std::vector<FoundCall> found;
  remove_blocks(text, kToolCallOpen, kToolCallClose, [&](std::string_view block) {
    if (auto call = tagged_block_call(block)) found.push_back(std::move(*call));
  });
  remove_blocks(text, kCallsOpen, kCallsClose, [&](std::string_view block) { dsml_calls(block, found); });
  // Trimming once here is the same as trimming after every removal: no tag begins or ends with
  // white space, so trimming the ends never makes or breaks one.
  trim_in_place(text);

  std::size_t number = calls.size();
  for (auto& call : found)
    calls.push_back(llm::ToolCall{.id = "repair_" + std::to_string(++number),
                                  .name = std::move(call.name),
                                  .arguments = core::json_compact(call.arguments)});
}

}  // namespace qyx::agent
