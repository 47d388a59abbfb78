// The artifact terms of a chat (file paths, symbols and the like) gathered from its tool events
// and messages.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "store/chat_record.hpp"

namespace qyx::runner {

// The start list extended by the distinct terms found (ASCII case folded for the comparison).
// The term finder is not built yet: the start list comes back unchanged.
std::vector<std::string> collect_recent_terms(std::vector<std::string> start, const std::vector<nlohmann::json>& tool_events,
                                              const std::vector<store::Message>& messages);

}  // namespace qyx::runner
