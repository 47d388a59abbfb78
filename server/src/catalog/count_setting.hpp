// The catalogue's numeric settings (description cap, schema budget, MCP cap), read anew on every
// call with one rule.
#pragma once
#include <cstdint>

namespace qyx::catalog {

// The variable as an unsigned 64-bit decimal: an optional leading "+", then digits only, nothing
// trimmed, 0 valid. Unset, not UTF-8, empty, malformed or overflowing: `def`, silently.
std::uint64_t count_setting(const char* name, std::uint64_t def);

}  // namespace qyx::catalog
