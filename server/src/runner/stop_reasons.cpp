#include "runner/stop_reasons.hpp"

#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::runner {

using nlohmann::json;

StopClass classify_stop_reason(std::string_view error) {
  const std::string lower = core::unicode_lower(error);
  auto has = [&](std::string_view f) { return lower.find(f) != std::string::npos; };
  if (has("timeout") || has("timed out") || has("deadline")) return {"timeout", "timeout"};
  if (has("cancelled") || has("user_stop")) return {"ui", "ui_stop"};
  return {"transport", "transport"};
}

ToolCallSummary tool_call_summary(const std::vector<json>& log) {
  ToolCallSummary s;
  for (const auto& r : log) {
    if (!r.is_object() || core::string_member(r, "kind") != "call") continue;
    ++s.steps;
    if (std::string name = core::string_member(r, "name"); !name.empty()) s.last_tool = std::move(name);
  }
  return s;
}

llm::TurnEvent stop_reason_message(std::string_view reason, std::string_view code, std::string_view error,
                              const ToolCallSummary& summary, bool can_resume) {
  const std::string_view hint = reason == "ui" ? kUiStopHint : reason == "timeout" ? kTimeoutHint : kTransportHint;
  json data{{"type", "terminal"},
            {"reason", reason},
            {"code", code},
            {"error", error},
            {"last_step", summary.steps},
            {"last_tool", summary.last_tool},
            {"retryable", reason != "ui"},
            {"can_resume", can_resume},
            {"hint", hint}};
  return *llm::TurnEvent::make("terminal", data);
}

bool chat_can_resume(const store::Chat& chat) {
  if (chat.resume_blocked) return false;
  if (!chat.resume_messages.empty()) return true;
  const auto& m = chat.messages;
  std::size_t last_user = m.size();
  for (std::size_t i = m.size(); i-- > 0;)
    if (m[i].role == "user") {
      last_user = i;
      break;
    }
  if (last_user == m.size()) return false;
  for (std::size_t i = last_user + 1; i < m.size(); ++i)
    if (m[i].role == "assistant" && !core::trim_unicode(m[i].content).empty()) return false;
  return true;
}

}  // namespace qyx::runner
