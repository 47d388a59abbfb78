// The token-budget trim of a conversation.
#include "agent/trim_messages.hpp"

#include <string>
#include <utility>

#include "common/core/strings.hpp"

namespace qyx::agent {

namespace {

const std::string* text_content(const llm::LlmMessage& m) {
  if (!m.is_object()) return nullptr;
  auto it = m.find("content");
  return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool is_role(const llm::LlmMessage& m, std::string_view role) {
  if (!m.is_object()) return false;
  auto it = m.find("role");
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

}  // namespace

void trim_messages_to_budget(std::vector<llm::LlmMessage>& messages, std::uint64_t budget, const TokenCounter& count,
                             const DroppedHistoryDigest& digest) {
  const std::size_t n = messages.size();
  if (n == 0) return;

  std::size_t start = 0;
  std::uint64_t sum = 0;
  for (std::size_t i = n; i-- > 0;) {
    const std::string* text = text_content(messages[i]);
    const std::uint64_t tokens = count(text ? std::string_view(*text) : std::string_view());
    sum = tokens > UINT64_MAX - sum ? UINT64_MAX : sum + tokens;
    if (i != n - 1 && sum > budget) {
      start = i + 1;
      break;
    }
  }
  while (start < n && !is_role(messages[start], "user")) ++start;

  std::vector<std::string> dropped;
  for (std::size_t i = 1; i < start; ++i)
    if (const std::string* text = text_content(messages[i])) dropped.push_back(*text);
  std::string summary = dropped.empty() || !digest ? std::string() : digest(dropped);

  std::vector<llm::LlmMessage> out;
  out.reserve(n - start + 2);
  if (is_role(messages[0], "system")) out.push_back(messages[0]);
  if (!core::trim_unicode(summary).empty())
    out.push_back(nlohmann::json{{"role", "user"},
                                 {"content", "<compacted-summary>\n" + summary + "\n</compacted-summary>"}});
  for (std::size_t i = start; i < n; ++i) out.push_back(std::move(messages[i]));
  messages = std::move(out);
}

}  // namespace qyx::agent

