#include "common/core/json_value.hpp"
#include "llm/stream_request.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stop_token>

#include "common/core/env.hpp"
#include "common/core/json_write.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "llm/http_failure.hpp"
#include "llm/stream_assembly.hpp"
#include "llm/token_count_cache.hpp"
#include "llm/tokenizer.hpp"
#include "llm/tool_names.hpp"

namespace qyx::llm {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kTimeoutDefault = 180, kTimeoutMin = 30, kTimeoutMax = 1800;
// What is kept of an error answer's body: its first 300 characters are shown, and enough of it
// is read for the code at the end of a JSON error to be read too.
constexpr std::size_t kErrorBodyKeep = 16 * 1024;
constexpr std::size_t kErrorBodyChars = 300;

using core::finite_or_null;

std::string first_chars(std::string_view bytes, std::size_t chars) {
  std::string text;
  Utf8StreamDecoder d;
  d.feed(bytes, text);
  d.finish(text);
  std::size_t i = 0, n = 0;
  while (i < text.size() && n < chars) {
    ++n;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  text.resize(i);
  return text;
}

// Why the stream was ended from outside: by its cancel cell, or by nobody answering in time.
enum class StopReason { None, FirstByte, Cancel };

// Turns the cancel cell into the transfer's stop token without a thread of its own: the cell's
// waker raises it, and the transfer loop looks at the token every slice. The first-byte limit
// is the transfer's own head limit.
class CancelTrip {
 public:
  explicit CancelTrip(rt::CancelCell* cell) : cell_(cell) {
    if (!cell_) return;
    watch_ = cell_->watch([this] { check(); });
    check();  // a cell cancelled before the start is seen at once
  }
  CancelTrip(const CancelTrip&) = delete;
  CancelTrip& operator=(const CancelTrip&) = delete;

  std::stop_token token() const { return stopper_.get_token(); }
  // Ends the watch; afterwards tripped() is final.
  void stop() { watch_.reset(); }
  bool tripped() const { return tripped_.load(); }

 private:
  void check() {
    // The flag, or the owner gone without it: nobody is left to take the answer.
    if (!cell_->cancelled() && !cell_->owner_gone()) return;
    tripped_.store(true);
    stopper_.request_stop();
  }

  rt::CancelCell* cell_;
  std::stop_source stopper_;
  std::atomic<bool> tripped_{false};
  rt::CancelCell::Watch watch_;  // dropped first: no waker runs once the rest is gone
};

}  // namespace

std::uint64_t parse_llm_timeout(const std::optional<std::string>& value) {
  if (!value) return kTimeoutDefault;
  auto n = core::parse_unsigned(*value, std::numeric_limits<std::uint64_t>::max(), true);
  if (!n) return kTimeoutDefault;
  return std::clamp(*n, kTimeoutMin, kTimeoutMax);
}

StreamLimits stream_limits_from_env() {
  StreamLimits l;
  l.first_byte = std::chrono::seconds(parse_llm_timeout(core::env_get("QYX_LLM_FIRST_BYTE_TIMEOUT")));
  l.idle = std::chrono::seconds(parse_llm_timeout(core::env_get("QYX_LLM_IDLE_TIMEOUT")));
  return l;
}

std::uint64_t prompt_estimate(const std::vector<LlmMessage>& messages, const std::vector<ToolDef>& tools,
                              const PromptCounter& count, const WrittenTools* written) {
  auto weigh = [&](std::string_view text) -> std::uint64_t { return count ? count(text) : count_tokens(text); };
  auto tokens = [&](const json& v) { return weigh(core::json_compact(v)); };
  std::uint64_t n = 0;
  for (const auto& m : messages) n += tokens(m) + 4;
  if (written && written->items && written->items->size() == tools.size()) {
    for (const auto& t : *written->items) n += weigh(t) + 4;
  } else {
    for (const auto& t : tools) n += tokens(t) + 4;
  }
  return n;
}

std::string chat_body_text(const LlmSettings& settings, std::optional<double> temperature,
                           const std::optional<std::string>& reasoning_effort, std::vector<LlmMessage> messages,
                           const std::vector<ToolDef>& tools, const WrittenTools* written) {
  if (!written || tools.empty() || written->array.empty())
    return core::json_compact(build_chat_body(settings, temperature, reasoning_effort, std::move(messages), tools));
  json body = build_chat_body(settings, temperature, reasoning_effort, std::move(messages), {});
  body["tool_choice"] = "auto";
  std::string text = core::json_compact(body);
  // Keys go in byte order: "tools" sits between "tool_choice" and "top_p", which is the last
  // key, so its last occurrence is the top level's.
  constexpr std::string_view next = R"(,"top_p":)";
  const std::size_t at = text.rfind(next);
  if (at == std::string::npos) {
    body["tools"] = json::array();
    for (const auto& t : tools) body["tools"].push_back(with_wire_name(t));
    return core::json_compact(body);
  }
  std::string tools_member;
  tools_member.reserve(written->array.size() + 10);
  tools_member.append(R"(,"tools":)").append(written->array);
  text.insert(at, tools_member);
  return text;
}

namespace {
// The calls of earlier rounds go out under the names their tools are offered under.
void write_wire_names(std::vector<LlmMessage>& messages) {
  for (auto& m : messages) {
    auto calls = m.is_object() ? m.find("tool_calls") : m.end();
    if (calls == m.end() || !calls->is_array()) continue;
    for (auto& c : *calls) {
      auto fn = c.is_object() ? c.find("function") : c.end();
      if (fn == c.end() || !fn->is_object()) continue;
      auto name = fn->find("name");
      if (name != fn->end() && name->is_string() && !is_wire_tool_name(name->get_ref<const std::string&>()))
        *name = wire_tool_name(name->get_ref<const std::string&>());
    }
  }
}
}  // namespace

json build_chat_body(const LlmSettings& settings, std::optional<double> temperature,
                     const std::optional<std::string>& reasoning_effort, std::vector<LlmMessage> messages,
                     const std::vector<ToolDef>& tools) {
  write_wire_names(messages);
  json body = json::object();
  body["model"] = settings.model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["temperature"] = finite_or_null(temperature.value_or(settings.temperature));
  body["top_p"] = finite_or_null(settings.top_p);
  body["stream_options"] = json{{"include_usage", true}};
  if (reasoning_effort && !reasoning_effort->empty() && *reasoning_effort != "off")
    body["reasoning_effort"] = *reasoning_effort;
  if (!tools.empty()) {
    json offered = json::array();
    for (const auto& t : tools) offered.push_back(with_wire_name(t));
    body["tools"] = std::move(offered);
    body["tool_choice"] = "auto";
  }
  return body;
}

std::string chat_completions_url(std::string_view api_base) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  return std::string(api_base) + "/chat/completions";
}

std::expected<void, std::string> stream_llm_request(const LlmSettings& settings, std::optional<double> temperature,
                                                    const std::optional<std::string>& reasoning_effort,
                                                    std::uint64_t reasoning_budget, std::vector<LlmMessage> messages,
                                                    const std::vector<ToolDef>& tools, EventSender& events,
                                                    rt::CancelCell* cancel, LlmReply& reply,
                                                    const StreamLimits* limits, const PromptCounter& count,
                                                    const WrittenTools* written) {
  const Clock::time_point start = Clock::now();
  // Every message is weighed through the count cache, so a resent one costs a lookup.
  const std::uint64_t prompt =
      prompt_estimate(messages, tools, count ? count : message_token_cache().counter(), written);
  const StreamLimits lim = limits ? *limits : stream_limits_from_env();

  net::HttpClient client(net::ClientOptions{.timeouts = {.connect = lim.connect, .read = lim.idle}});
  net::HttpRequest req;
  req.method = "POST";
  req.url = chat_completions_url(settings.api_base);
  core::add_redacted_value(std::string(core::trim(settings.api_key)));
  req.headers.set("Authorization", "Bearer " + settings.api_key);
  req.headers.set("Content-Type", "application/json");
  req.body = chat_body_text(settings, temperature, reasoning_effort, std::move(messages), tools, written);

  CancelTrip trip(cancel);
  req.stop = trip.token();
  req.timeouts.head = lim.first_byte;
  const Clock::time_point sent = Clock::now();

  StreamAssembler assembler(reply, StreamAssembler::Options{.reasoning_budget = reasoning_budget,
                                                            .events = &events,
                                                            .stop = trip.token(),
                                                            .count = {},
                                                            .now = {},
                                                            .start = start,
                                                            .prompt_estimate = prompt});
  bool head_seen = false;
  int status = 0;
  std::string error_body, retry_after;
  bool cancelled_at_chunk = false;

  auto on_head = [&](const net::HttpResponse& head) {
    head_seen = true;
    status = head.status;
    if (auto v = head.headers.get("Retry-After")) retry_after = std::string(*v);
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    if (status < 200 || status > 299) {
      if (error_body.size() < kErrorBodyKeep) error_body.append(chunk.substr(0, kErrorBodyKeep - error_body.size()));
      return true;
    }
    if (cancel && cancel->cancelled()) {
      cancelled_at_chunk = true;
      return false;
    }
    return assembler.feed(chunk);
  };
  auto result = client.send_streamed(req, on_head, on_chunk);
  trip.stop();

  StopReason why = trip.tripped() ? StopReason::Cancel : StopReason::None;
  // Whichever time-out struck, none of the answer had come by the first-byte limit.
  if (why == StopReason::None && !head_seen && !result && result.error().kind == net::HttpError::Kind::Timeout &&
      Clock::now() - sent >= lim.first_byte)
    why = StopReason::FirstByte;
  switch (why) {
    case StopReason::FirstByte:
      return std::unexpected("LLM не ответил за " + std::to_string(lim.first_byte.count() / 1000) +
                             "с — модель занята или очередь");
    case StopReason::Cancel:
      return std::unexpected(kCancelled);
    case StopReason::None:
      break;
  }
  if (cancelled_at_chunk) return std::unexpected(kCancelled);
  if (assembler.failure()) return std::unexpected(*assembler.failure());
  if (!result && !head_seen)
    return std::unexpected("LLM router недоступен (" + settings.api_base + "): " + result.error().text);
  if (status < 200 || status > 299) {
    if (!result) error_body.clear();  // a body that broke off counts as empty
    // An endpoint may quote the key it refused: the text is masked before anyone keeps it.
    // The code names the refusal (context_length_exceeded) where the words shown may not.
    std::string shown = first_chars(error_body, kErrorBodyChars);
    if (const std::string code = provider_error_code(error_body); !code.empty() && shown.find(code) == std::string::npos)
      shown += " (code: " + code + ")";
    return std::unexpected(core::mask_known_secrets(http_failure_text(status, retry_after, shown)));
  }
  if (!result) {
    assembler.fail_stream();
    return std::unexpected("stream error: " + result.error().text);
  }
  if (cancel && cancel->cancelled()) return std::unexpected(kCancelled);
  assembler.finish();
  // A call comes back under the name its tool was offered under.
  if (!reply.tool_calls.empty()) {
    const auto back = wire_name_map(tools);
    for (auto& call : reply.tool_calls)
      if (auto it = back.find(call.name); it != back.end()) call.name = it->second;
  }
  return {};
}

}  // namespace qyx::llm
