// Wall-clock helpers: RFC 3339 UTC text, Unix seconds, local time stamps.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::core {

// UTC time as RFC 3339 with the offset written "+00:00" (never "Z"); a fraction of 3, 6 or 9
// digits only when the time has sub-second digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point tp);
std::string now_rfc3339();
// A UTC time as whole seconds since 1970 and the nanoseconds past them; years 0000 to 9999 fit
// (a nanosecond time point would wrap after 2262).
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const UtcTime&) const = default;
};
UtcTime utc_now();
// An RFC 3339 date-time ("2024-05-01T10:00:00.5+03:00", "...Z", 't' and 'z' accepted), in UTC;
// nothing for any other text. Digits past the ninth of a fraction are cut off.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// Whole seconds since 1970-01-01 UTC; 0 for a clock before that.
std::uint64_t unix_seconds();

// Local time formatted with strftime; used for archive names.
std::string local_time_text(const char* pattern);

}  // namespace qyx::core
