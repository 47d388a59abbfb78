#include "runner/chat_markdown.hpp"

#include <ctime>
#include <map>
#include <string_view>

#include "agent/tool_error_hints.hpp"
#include "common/core/plural.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"

namespace qyx::runner {

using nlohmann::json;

namespace {

// A stored time as the page writes a full one ("28.12.2026 07:45:24", local time, whole
// seconds); a text that is no RFC 3339 time stays as it is.
std::string page_time(const std::string& ts) {
  const auto t = core::parse_rfc3339(ts);
  if (!t) return ts;
  const std::time_t secs = static_cast<std::time_t>(t->seconds);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return ts;
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
  return n ? std::string(buf, n) : ts;
}

std::string text_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The argument a reader recognises a call by: its path, command, query … as one short line.
std::string main_argument(const std::string& arguments) {
  const json args = json::parse(arguments, nullptr, false);
  std::string value;
  if (args.is_object()) {
    for (const char* key : {"path", "file", "file_path", "command", "cmd", "query", "pattern", "url", "message", "name",
                            "symbol", "target"}) {
      auto it = args.find(key);
      if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        value = it->get<std::string>();
        break;
      }
    }
  } else {
    value = arguments;  // cut arguments are kept as the text they are
  }
  for (char& c : value)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  std::string cut(core::utf8_prefix(core::trim_unicode(value), 120));
  if (cut.size() < core::trim_unicode(value).size()) cut += "…";
  return cut;
}

// The exit code a command's stored result names, when it names one.
std::optional<long long> exit_code(const std::string& preview) {
  json v = json::parse(preview, nullptr, false);
  if (v.is_discarded()) {
    // A failed call's result carries its hint after the JSON.
    const auto hint = preview.find(agent::kToolHintMarker);
    if (hint != std::string::npos) v = json::parse(preview.substr(0, hint), nullptr, false);
  }
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("code");
  if (it != v.end() && it->is_number_integer()) return it->get<long long>();
  return std::nullopt;
}

// One compact line a tool call: its name, main argument, and ✓/✗ with the exit code.
std::string tool_line(const json& call, const json* result) {
  std::string line = "- 🔧 `" + text_of(call, "name") + "`";
  const std::string arg = main_argument(text_of(call, "arguments"));
  if (!arg.empty()) line += " " + arg;
  if (call.value("auto", false)) line += " (авто)";
  if (result) {
    const bool ok = result->value("ok", true);
    line += ok ? " — ✓" : " — ✗";
    if (auto code = exit_code(text_of(*result, "preview"))) line += " exit " + std::to_string(*code);
  } else {
    line += " — без результата";
  }
  return line + "\n";
}

}  // namespace

std::string render_chat_markdown(const store::Chat& chat) {
  std::string out;
  std::size_t guess = 256 + chat.title.size() + chat.tool_events.size() * 96;
  for (const auto& m : chat.messages) guess += m.content.size() + m.role.size() + m.ts.size() + 64;
  out.reserve(guess);
  out += "# ";
  out += chat.title;
  out += "\n\n_";
  out += core::ru_count(chat.messages.size(), "сообщение", "сообщения", "сообщений");
  out += " · создан ";
  out += page_time(chat.created_at);
  out += " · обновлён ";
  out += page_time(chat.updated_at);
  out += "_\n\n";

  // The calls in the order they were made, each with its result found by id; each is written
  // before the first message stored after it, so it stands under the turn that made it.
  std::map<std::string, const json*> results;
  for (const json& e : chat.tool_events)
    if (e.is_object() && text_of(e, "kind") == "result") results[text_of(e, "id")] = &e;
  std::vector<const json*> calls;
  for (const json& e : chat.tool_events)
    if (e.is_object() && text_of(e, "kind") == "call") calls.push_back(&e);
  std::size_t next_call = 0;
  const auto write_calls_before = [&](const std::optional<core::UtcTime>& until) {
    std::size_t written = 0;
    while (next_call < calls.size()) {
      const auto at = core::parse_rfc3339(text_of(*calls[next_call], "ts"));
      if (until && at && !(*at < *until)) break;
      if (until && !at) break;
      const std::string id = text_of(*calls[next_call], "id");
      auto r = results.find(id);
      out += tool_line(*calls[next_call], r == results.end() || id.empty() ? nullptr : r->second);
      ++next_call;
      ++written;
    }
    if (written) out += '\n';
  };

  for (const auto& m : chat.messages) {
    if (m.role == "reasoning") continue;
    if (const auto at = core::parse_rfc3339(m.ts)) write_calls_before(at);
    if (m.role == "compact") {
      out += "> **Конспект истории**\n>\n";
      std::string_view rest = m.content;
      while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += "> ";
        out += line;
        out += '\n';
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      out += '\n';
      continue;
    }
    out += "## ";
    out += m.role;
    out += " · ";
    out += page_time(m.ts);
    out += "\n\n";
    out += core::trim_unicode(m.content);
    out += "\n\n";
    if (!m.images.empty()) {
      out += "_[изображений: ";
      out += std::to_string(m.images.size());
      out += "]_\n\n";
    }
  }
  write_calls_before(std::nullopt);
  return out;
}

}  // namespace qyx::runner
