// Why a turn stopped without an answer, as the page is told: the stop class of an error text,
// the step count and last tool of the turn's tool-event log, the `terminal` event, and whether
// a stored chat is worth resuming.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/turn_event.hpp"
#include "store/chat_record.hpp"

namespace qyx::runner {

struct StopClass {
  std::string_view reason;  // "rate_limit", "auth", "context", "timeout", "ui" or "transport"
  std::string_view code;    // "rate_limit", "auth", "context_exceeded", "timeout", "ui_stop" or "transport"
};

// The endpoint's HTTP 429 → rate_limit, 401/403 → auth; a context refusal (the turn's
// "context_exceeded" too) → context; else, lower-cased: "timeout", "timed out" or "deadline" →
// timeout; else "cancelled" or "user_stop" → ui; else transport (also for the empty text).
StopClass classify_stop_reason(std::string_view error);

struct ToolCallSummary {
  std::uint64_t steps = 0;
  std::string last_tool = "none";
};
// Counts the records of kind "call"; the last one with a non-empty name names the last tool.
ToolCallSummary tool_call_summary(const std::vector<nlohmann::json>& log);

inline constexpr std::string_view kUiStopHint =
    "Ход остановлен из интерфейса. Можно продолжить с последнего завершённого шага.";
inline constexpr std::string_view kTimeoutHint =
    "Ход остановлен по таймауту. Последний завершённый шаг сохранён — можно продолжить.";
inline constexpr std::string_view kTransportHint =
    "Транспорт/LLM/портал недоступен. После восстановления нажмите «Продолжить» — ход продолжится.";
inline constexpr std::string_view kContextHint =
    "Запрос не поместился в окно контекста модели даже после сжатия истории. Сократите сообщение или начните новый "
    "чат.";
// The same stops when the chat cannot be resumed (after an unlock, say): what is left to do is
// to send the next message.
inline constexpr std::string_view kUiStopNoResumeHint =
    "Ход остановлен из интерфейса. Продолжить его нельзя — отправьте новое сообщение, чтобы продолжить работу.";
inline constexpr std::string_view kTimeoutNoResumeHint =
    "Ход остановлен по таймауту. Продолжить его нельзя — отправьте новое сообщение, чтобы продолжить работу.";
inline constexpr std::string_view kTransportNoResumeHint =
    "Транспорт/LLM/портал недоступен. После восстановления отправьте сообщение ещё раз.";

// The `terminal` event. `can_resume` says whether the stored chat can be resumed now (what its
// view reports too), and the hint says what the user can do now: continue, or send the next
// message. retryable is false for a stop from the page, a context refusal, a rate limit and a
// refused key, whose hints quote the provider and its Retry-After.
llm::TurnEvent stop_reason_message(std::string_view reason, std::string_view code, std::string_view error,
                              const ToolCallSummary& summary, bool can_resume);

// False when resume_blocked; true with a saved in-flight list; else true when the last user
// message has no non-blank assistant message after it.
bool chat_can_resume(const store::Chat& chat);

}  // namespace qyx::runner
