// The code-intelligence dispatcher of the tier-2 tools, asked first. Its code-index tools
// (aoci_query, aoci_graph, aoci_health) work on the base folder through the IndexOps seam.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// Not mine for a name it does not own or has no arm for.
tools::ArmReply t2a_dispatch(const T2Call& call);

// Seconds since 1970 of an RFC 3339 time ("Z" or a "+hh:mm" offset, any fraction); nothing for
// any other text.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

}  // namespace qyx::tier2
