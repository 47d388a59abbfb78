// Orders texts by how many words of a query each one holds, on the server, with no model.
#pragma once
#include <optional>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// {"ranked": [{score, text}]} of the string members of `items`, best first; equal scores keep
// their order. A query word counts once for each time it is in the query, found anywhere in the
// lower-cased item.
nlohmann::json rerank_items(std::string_view query, const nlohmann::json* items);

// rerank; nothing for any other name.
std::optional<tools::ArmReply> rerank_tool(const T2Call& call);

}  // namespace qyx::tier2
