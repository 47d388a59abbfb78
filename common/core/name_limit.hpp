// The longest name the programs keep as a key or write into a file of theirs (an MCP server's
// name, a client id, a skill's name in its feedback counts); a longer one is refused.
#pragma once
#include <cstddef>

namespace qyx::core {

inline constexpr std::size_t kMaxNameBytes = 256;

}  // namespace qyx::core
