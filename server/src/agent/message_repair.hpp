// Making a saved conversation sendable again after an interruption: dropping elements of unknown
// roles, answering the tool calls that never got a result, and the empty reasoning text that
// endpoints expect on assistant messages with tool calls.
#pragma once
#include <vector>

#include "llm/wire_types.hpp"

namespace qyx::agent {

inline constexpr const char* kInterruptedToolText =
    "interrupted: the server stopped before this tool returned. Do not assume it ran; verify its side "
    "effect before retrying it. Continue from the last completed step.";
inline constexpr const char* kResumeUserText =
    "[[RESUME]] Сервер был принудительно остановлен во время инструмента. Продолжай с последнего "
    "завершённого шага; не повторяй незавершённый инструмент без проверки.";

// Keeps, in order, the objects whose role is "assistant", "system", "user" or "tool".
void retain_messages_by_role(std::vector<llm::LlmMessage>& messages);

// For each call of the last assistant message with a `tool_calls` list that no later "tool"
// message answers (calls without a non-empty text id are passed over), appends a "tool" message
// with kInterruptedToolText; after any such message, one "user" message with kResumeUserText.
// Earlier assistant messages are left as they are.
void repair_tool_call_history(std::vector<llm::LlmMessage>& messages);

// Gives every assistant message with a `tool_calls` list and no `reasoning_content` member an
// empty `reasoning_content`.
void ensure_reasoning_content(std::vector<llm::LlmMessage>& messages);

}  // namespace qyx::agent
