// Wall-clock helpers: RFC 3339 UTC text, Unix seconds, local time stamps.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace qyx::core {

// UTC time as RFC 3339 with the offset written "+00:00" (never "Z"); a fraction of 3, 6 or 9
// digits only when the time has sub-second digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point tp);
std::string now_rfc3339();

// Whole seconds since 1970-01-01 UTC; 0 for a clock before that.
std::uint64_t unix_seconds();

// Local time formatted with strftime; used for archive names.
std::string local_time_text(const char* pattern);

}  // namespace qyx::core
