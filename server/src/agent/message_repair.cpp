// Role filter, interrupted tool-call answers and the reasoning member of a resumed conversation.
#include "agent/message_repair.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace qyx::agent {

namespace {

bool has_role(const llm::LlmMessage& m, std::string_view role) {
  if (!m.is_object()) return false;
  auto it = m.find("role");
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

bool has_tool_call_list(const llm::LlmMessage& m) {
  auto it = m.find("tool_calls");
  return it != m.end() && it->is_array();
}

// The pointer refers into `v` and holds only while that value is neither changed nor moved, so
// callers use it at once.
const std::string* text_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

void retain_messages_by_role(std::vector<llm::LlmMessage>& messages) {
  std::erase_if(messages, [](const llm::LlmMessage& m) {
    return !(has_role(m, "assistant") || has_role(m, "system") || has_role(m, "user") || has_role(m, "tool"));
  });
}

void repair_tool_call_history(std::vector<llm::LlmMessage>& messages) {
  auto last = std::find_if(messages.rbegin(), messages.rend(),
                           [](const llm::LlmMessage& m) { return has_role(m, "assistant") && has_tool_call_list(m); });
  if (last == messages.rend()) return;
  // Turns the reverse iterator into an index: with five messages and the match at index 3, rend()
  // - last is 4, less 1 gives 3.
  const std::size_t at = static_cast<std::size_t>(messages.rend() - last) - 1;
  // Copied: appending below may move the elements.
  const nlohmann::json calls = messages[at]["tool_calls"];
  if (calls.empty()) return;

  std::unordered_set<std::string> answered;
  // Only messages after the assistant message count as answers, so the same id used earlier in the
  // conversation does not hide an unanswered call.
  for (std::size_t i = at + 1; i < messages.size(); ++i)
    if (has_role(messages[i], "tool"))
      if (const std::string* id = text_member(messages[i], "tool_call_id")) answered.insert(*id);

  bool repaired = false;
  for (const auto& call : calls) {
    const std::string* id = text_member(call, "id");
    if (!id || id->empty() || answered.contains(*id)) continue;
    messages.push_back(nlohmann::json{{"role", "tool"}, {"tool_call_id", *id}, {"content", kInterruptedToolText}});
    repaired = true;
  }
  // Added once, after all the tool answers, so it does not separate them. A second run finds those
  // ids answered and appends nothing.
  if (repaired) messages.push_back(nlohmann::json{{"role", "user"}, {"content", kResumeUserText}});
}

void ensure_reasoning_content(std::vector<llm::LlmMessage>& messages) {
  // Only the presence of the member is tested, so an existing value, even null, is kept. The role
  // test comes first and keeps values that are no objects away from the later lookups.
  for (auto& m : messages)
    if (has_role(m, "assistant") && has_tool_call_list(m) && !m.contains("reasoning_content"))
      m["reasoning_content"] = "";
}

}  // namespace qyx::agent
