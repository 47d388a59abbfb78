/*
 * Turns the error text of a stopped turn into a stop class, a user hint and a `terminal` event,
 * and judges from a stored chat whether its last turn can go on. The reason chosen by
 * classify_stop_reason selects the hint in stop_reason_message and decides its retryable flag. The
 * error text is needed there again, because a refusal's hint parses it anew for the status and the
 * wait. No state is kept between calls.
 */
#include "runner/stop_reasons.hpp"

#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "llm/http_failure.hpp"
#include "llm/n_ctx_text.hpp"

namespace qyx::runner {

using nlohmann::json;

// The returned views point at string literals, so they stay valid after `error` is gone.
StopClass classify_stop_reason(std::string_view error) {
  // The endpoint's own status first: its body may say anything.
  if (const auto http = llm::parse_http_failure(error)) {
    if (llm::is_rate_limited(*http)) return {"rate_limit", "rate_limit"};
    if (llm::is_key_refused(*http)) return {"auth", "auth"};
  }
  // Other HTTP failures fall through to the text checks: a 500 that is no context refusal but says
  // "timed out" ends as timeout.
  if (error == "context_exceeded" || llm::is_context_refusal(error)) return {"context", "context_exceeded"};
  const std::string lower = core::unicode_lower(error);
  auto has = [&](std::string_view f) { return lower.find(f) != std::string::npos; };
  // Tested before cancellation, so "cancelled: deadline exceeded" is a timeout, not a user's stop.
  if (has("timeout") || has("timed out") || has("deadline")) return {"timeout", "timeout"};
  if (has("cancelled") || has("user_stop")) return {"ui", "ui_stop"};
  return {"transport", "transport"};
}

ToolCallSummary tool_call_summary(const std::vector<json>& log) {
  ToolCallSummary s;
  for (const auto& r : log) {
    if (!r.is_object() || core::string_member(r, "kind") != "call") continue;
    ++s.steps;
    // A nameless call still counts as a step: calls named "read" and "" give 2 steps with last
    // tool "read".
    if (std::string name = core::string_member(r, "name"); !name.empty()) s.last_tool = std::move(name);
  }
  return s;
}

namespace {

// The hint of a stop the endpoint refused: what it said, and when it may be asked again.
std::string refusal_hint(std::string_view reason, std::string_view error, bool can_resume) {
  const std::string again = can_resume ? "нажмите «Продолжить»" : "отправьте сообщение ещё раз";
  const auto http = llm::parse_http_failure(error);
  const std::string status = http ? " (HTTP " + std::to_string(http->status) + ")" : std::string();
  std::string words;
  if (http && !core::trim_unicode(http->provider_text).empty())
    words = " Ответ провайдера: «" + std::string(core::utf8_prefix(core::trim_unicode(http->provider_text), 300)) + "».";
  // A refused key returns here, before any Retry-After is looked at: its hint asks for a key
  // check, not a wait.
  if (reason == "auth")
    return "Провайдер LLM отклонил ключ API" + status + "." + words + " Проверьте ключ в настройках LLM и " + again + ".";
  std::string when = " Подождите и " + again + ".";
  if (http && http->retry_after_secs)
    when = " Провайдер просит повторить через " + std::to_string(*http->retry_after_secs) + " с (Retry-After); затем " +
           again + ".";
  return "Провайдер LLM ограничил частоту запросов" + status + "." + words + when;
}

}  // namespace

llm::TurnEvent stop_reason_message(std::string_view reason, std::string_view code, std::string_view error,
                              const ToolCallSummary& summary, bool can_resume) {
  const bool refused = reason == "rate_limit" || reason == "auth";
  // The context hint is the same whether or not the chat can resume; an unknown reason gets the
  // transport hint.
  const std::string hint = refused               ? refusal_hint(reason, error, can_resume)
                           : reason == "context" ? std::string(kContextHint)
                           : reason == "ui"      ? std::string(can_resume ? kUiStopHint : kUiStopNoResumeHint)
                           : reason == "timeout" ? std::string(can_resume ? kTimeoutHint : kTimeoutNoResumeHint)
                                                 : std::string(can_resume ? kTransportHint : kTransportNoResumeHint);
  json data{{"type", "terminal"},
            {"reason", reason},
            {"code", code},
            {"error", error},
            {"last_step", summary.steps},
            {"last_tool", summary.last_tool},
            // A stop from the page, a context refusal, a rate limit and a refused key are not
            // retried by themselves: the same request would meet the same end.
            {"retryable", reason != "ui" && reason != "context" && !refused},
            {"can_resume", can_resume},
            {"hint", hint}};
  return *llm::TurnEvent::make("terminal", data);
}

bool chat_can_resume(const store::Chat& chat) {
  // The block wins even over a saved in-flight list.
  if (chat.resume_blocked) return false;
  if (!chat.resume_messages.empty()) return true;
  const auto& m = chat.messages;
  // m.size() stands for "no user message found", which also covers an empty chat.
  std::size_t last_user = m.size();
  // The index is tested before it is decremented, so the unsigned value never wraps inside the
  // body.
  for (std::size_t i = m.size(); i-- > 0;)
    if (m[i].role == "user") {
      last_user = i;
      break;
    }
  if (last_user == m.size()) return false;
  // A blank assistant message does not count as an answer: user, "" can resume; user, "ok" cannot.
  for (std::size_t i = last_user + 1; i < m.size(); ++i)
    if (m[i].role == "assistant" && !core::trim_unicode(m[i].content).empty()) return false;
  return true;
}

}  // namespace qyx::runner
