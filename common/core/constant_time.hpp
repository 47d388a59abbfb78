// Comparing secrets without a timing signal.
#pragma once
#include <string_view>

namespace qyx::core {

// Whether two secrets are equal, in a time that depends only on their lengths, so a caller
// comparing a presented token cannot be timed byte by byte.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace qyx::core
