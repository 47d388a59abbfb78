// What of a chat's stored records goes into the next request: the history from the anchor
// within a token budget (oldest chunks dropped first), the latest tool calls as a short block,
// and a dialogue text clipped to its head and tail.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/intent_words.hpp"
#include "agent/trim_messages.hpp"
#include "store/chat_record.hpp"

namespace qyx::runner {

struct HistoryPick {
  std::vector<agent::HistoryItem> items;
  std::uint64_t start = 0;  // the anchor used; the caller stores it when it moved
};



// From the anchor (the end when past it), dropping chunks from the front (a message and the
// non-user messages after it) while the cost (role + text tokens + 4 each) exceeds the budget;
// the last two messages always stay. "compact" and "reasoning" count but are not returned. The
// chat's last user message is costed and returned with its sent_content when it has one.
HistoryPick select_history_messages(const std::vector<store::Message>& messages, std::uint64_t anchor,
                                    std::uint64_t budget, const agent::TokenCounter& count = {});

// "- name(args) => preview" for the last 6 calls, each paired with its result by id (by name
// without one); cut to 6000 characters with a note. Empty without calls.
std::string render_tool_history(const std::vector<nlohmann::json>& tool_events);

// The trimmed text when at most 1200 characters, else its first 700, "\n…\n", its last 400.
std::string clip_compact_input(std::string_view text);

}  // namespace qyx::runner
