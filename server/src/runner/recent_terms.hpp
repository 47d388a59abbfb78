// The chat's artifact ledger: the artifact entries (errors, commands, decisions, files) of its
// recent tool calls, tool results and messages, at most 80, no two equal when ASCII case is
// ignored.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "store/chat_record.hpp"

namespace qyx::runner {

inline constexpr std::size_t kLedgerMax = 80;

// Appends the text's entries not yet present (ASCII case ignored), then keeps the last 80.
void add_unique_terms(std::vector<std::string>& ledger, std::string_view text);

// The given ledger, then the entries of the newest 60 tool events (call arguments, result
// previews) and of the user and assistant messages among the newest 14 messages.
std::vector<std::string> collect_recent_terms(std::vector<std::string> start, const std::vector<nlohmann::json>& tool_events,
                                              const std::vector<store::Message>& messages);

}  // namespace qyx::runner
