/*
 * Rebuilds an LLM answer from body bytes as they arrive. feed() decodes them into buffer_, cuts
 * that at line feeds and passes each line through process_line() to process_chunk(), which adds
 * text and reasoning to the reply at once but gathers tool calls in calls_ until finish(). The
 * token counts made on the way drive the speed events, the reasoning budget and the estimated
 * usage. The caller closes with finish() or fail_stream(); once failure_ is set, feed() takes
 * nothing more.
 */
#include "common/core/json_value.hpp"
#include "llm/stream_assembly.hpp"

#include <cmath>

#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "llm/tokenizer.hpp"

namespace qyx::llm {

using nlohmann::json;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr auto kSpeedEvery = std::chrono::milliseconds(500);

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* text_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

void Utf8StreamDecoder::feed(std::string_view bytes, std::string& out) {
  std::string joined;
  if (!pending_.empty()) {
    // For a character cut as C3 | A9, the earlier call kept C3 and this one decodes C3 A9
    // together. From here bytes views joined, which must outlive the loop.
    joined = std::move(pending_);
    pending_.clear();
    joined.append(bytes);
    bytes = joined;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII go out in one append.
    std::size_t run = i;
    while (run < n && b[run] < 0x80) ++run;
    if (run > i) {
      out.append(bytes.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const std::size_t at = i;
    if (core::decode_utf8(bytes, i)) {
      out.append(bytes.data() + at, i - at);
      continue;
    }
    // An ill-formed subpart that runs to the end from a byte that can start a character is a
    // character the next chunk goes on with.
    if (i == n && b[at] >= 0xC2 && b[at] <= 0xF4) {
      pending_.assign(bytes.substr(at));
      return;
    }
    out += kReplacement;
  }
}

void Utf8StreamDecoder::finish(std::string& out) {
  if (!pending_.empty()) out += kReplacement;
  pending_.clear();
}

StreamAssembler::StreamAssembler(LlmReply& reply, Options options) : reply_(reply), opt_(std::move(options)) {
  if (!opt_.now) opt_.now = [] { return Clock::now(); };
  // Counted from the request's start, so the first speed event comes 500 ms into it at the
  // earliest.
  last_speed_ = opt_.start;
}

std::size_t StreamAssembler::count(std::string_view s) const { return opt_.count ? opt_.count(s) : count_tokens(s); }

std::uint64_t StreamAssembler::elapsed_ms() const {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(opt_.now() - opt_.start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

bool StreamAssembler::feed(std::string_view bytes) {
  if (failure_) return false;
  // Earlier calls have searched what is already buffered and left no line feed in it; starting
  // behind it spares a long line in small chunks from being scanned again each time.
  std::size_t scan_from = buffer_.size();
  // Growth by doubling would take a line near the limit to twice its size, with the old copy
  // still held while it moves: cap the capacity at the limit plus this chunk.
  const std::size_t need = buffer_.size() + bytes.size() * 3;  // repair widens a bad byte to 3
  // With the default limit, a small chunk and 12 MiB of capacity, this asks for about 16 MiB, not
  // 24.
  if (need > buffer_.capacity())
    buffer_.reserve(std::max(need, std::min(buffer_.capacity() * 2, opt_.max_line + bytes.size() * 3 + 1)));
  decoder_.feed(bytes, buffer_);
  std::size_t consumed = 0;
  for (;;) {
    auto nl = buffer_.find('\n', scan_from);
    if (nl == std::string::npos) break;
    // The line is a view into buffer_, so the erase waits until the loop is over. Two full lines
    // and a started third leave just the third behind.
    process_line(std::string_view(buffer_).substr(consumed, nl - consumed));
    consumed = nl + 1;
    scan_from = consumed;
    if (failure_) break;
  }
  if (consumed > 0) buffer_.erase(0, consumed);
  if (!failure_ && buffer_.size() > opt_.max_line) {
    // An endless line would only grow memory; no answer has one.
    failure_ = "LLM answer has a line longer than " + std::to_string(opt_.max_line) + " bytes without a line feed";
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  return !failure_;
}

void StreamAssembler::process_line(std::string_view raw) {
  std::string_view line = core::trim(raw);
  if (!line.starts_with("data:")) return;
  std::string_view payload = core::trim(line.substr(5));
  if (payload == "[DONE]") return;
  auto chunk = core::parse_json(payload);
  if (!chunk) return;
  process_chunk(*chunk);
}

void StreamAssembler::process_chunk(const json& chunk) {
  // Read before the delta, because a usage chunk may carry an empty choices array. A later object
  // replaces an earlier one, and null leaves it standing.
  if (const json* u = member(chunk, "usage"); u && !u->is_null()) reply_.usage = reply_.provider_usage = *u;

  const json* delta = nullptr;
  if (const json* choices = member(chunk, "choices"); choices && choices->is_array() && !choices->empty())
    delta = member((*choices)[0], "delta");
  if (!delta) return;

  if (const std::string* r = text_member(*delta, "reasoning_content"); r && !r->empty()) {
    piece(*r, true);
    // With a budget of 100, exactly 100 tokens pass. The piece that goes over is already stored
    // and sent; content and tool calls of the same chunk are dropped.
    if (opt_.reasoning_budget != 0 && reasoning_tokens_ > opt_.reasoning_budget) {
      failure_ = kReasoningBudgetExceeded;
      return;
    }
  }
  if (const std::string* c = text_member(*delta, "content"); c && !c->empty()) piece(*c, false);

  const json* calls = member(*delta, "tool_calls");
  if (!calls || !calls->is_array()) return;
  // A tool call is the answer's first token as much as a text is: a round that only calls tools
  // has its time to the first token too.
  if (!calls->empty()) {
    const std::uint64_t ms = elapsed_ms();
    if (!reply_.first_token_ms) reply_.first_token_ms = ms;
    reply_.last_token_ms = ms;
  }
  for (const json& tc : *calls) {
    std::uint64_t index = usage_count(tc, "index").value_or(0);
    // The map sorts by index, so call_order_ records arrival: calls first seen as 2, then 0, come
    // out in that order.
    auto [it, fresh] = calls_.try_emplace(index);
    if (fresh) call_order_.push_back(index);
    CallEntry& e = it->second;
    // A later id replaces the earlier one, so repeating it does no harm, while name and argument
    // fragments are appended.
    if (const std::string* id = text_member(tc, "id"); id && !id->empty()) e.id = *id;
    const json* fn = member(tc, "function");
    if (!fn) continue;
    if (const std::string* name = text_member(*fn, "name"); name && !name->empty()) e.name += *name;
    if (const std::string* args = text_member(*fn, "arguments")) {
      output_tokens_ += count(*args);
      e.arguments += *args;
    }
  }
}

void StreamAssembler::piece(const std::string& text, bool reasoning) {
  std::uint64_t ms = elapsed_ms();
  if (!reply_.first_token_ms) reply_.first_token_ms = ms;
  reply_.last_token_ms = ms;
  std::size_t n = count(text);
  output_tokens_ += n;
  if (reasoning) {
    reply_.reasoning += text;
    reasoning_tokens_ += n;
  } else {
    reply_.text += text;
  }
  emit_speed_event();
  send(reasoning ? "reasoning" : "text", json{{"content", text}});
}

void StreamAssembler::emit_speed_event() {
  if (output_tokens_ < 2 || !reply_.first_token_ms) return;
  auto now = opt_.now();
  if (now - last_speed_ < kSpeedEvery) return;
  // Measured from the first token, so the wait for it does not lower the speed: 50 tokens, the
  // first at 800 ms and now at 2800 ms, give 25.0.
  std::int64_t gen = static_cast<std::int64_t>(elapsed_ms()) - static_cast<std::int64_t>(*reply_.first_token_ms);
  if (gen <= 0) gen = 1;
  double tps = std::round(10.0 * static_cast<double>(output_tokens_) * 1000.0 / static_cast<double>(gen)) / 10.0;
  if (!(tps > 0)) return;
  last_speed_ = now;
  json t = core::finite_or_null(tps);
  send("speed", json{{"tps", t}, {"completion_tokens", output_tokens_}});
}

void StreamAssembler::emit_usage_event() {
  send("usage", json{{"usage", reply_.usage ? *reply_.usage : json(nullptr)}});
}

void StreamAssembler::send(std::string_view name, json members) {
  if (opt_.events) send_event(*opt_.events, name, std::move(members), opt_.stop);
}

void StreamAssembler::finish() {
  for (std::uint64_t index : call_order_) {
    CallEntry& e = calls_[index];
    // A call that got no name is dropped; one without an id is given one from its index, such as
    // call_2.
    if (e.name.empty()) continue;
    if (e.id.empty()) e.id = "call_" + std::to_string(index);
    reply_.tool_calls.push_back(ToolCall{std::move(e.id), std::move(e.name), std::move(e.arguments)});
  }
  calls_.clear();
  call_order_.clear();
  // Both keys must be present, or reply_.usage is replaced by an estimate; provider_usage keeps
  // what the provider sent.
  bool complete = reply_.usage && reply_.usage->is_object() && reply_.usage->contains("prompt_tokens") &&
                  reply_.usage->contains("completion_tokens");
  if (!complete)
    reply_.usage = estimated_usage(reply_.usage ? *reply_.usage : json(nullptr), opt_.prompt_estimate, output_tokens_);
  emit_usage_event();
}

void StreamAssembler::fail_stream() {
  // Null is passed, so a usage object received before the break does not enter the estimate. Text
  // already in the reply stays; gathered tool calls are not added to it.
  reply_.usage = estimated_usage(json(nullptr), opt_.prompt_estimate, output_tokens_);
  emit_usage_event();
}

}  // namespace qyx::llm
