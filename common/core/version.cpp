/*
 * Reads numbers from the front of version texts without ever failing: a piece with no digits, or
 * too many for 64 bits, counts as 0.
 */
#include "common/core/version.hpp"

#include <limits>

#include "common/core/strings.hpp"

namespace qyx::core {

std::uint64_t parse_leading_digits(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic wraps silently: 18446744073709551616
    // gives 0 here, not a small wrong number.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

std::array<std::uint64_t, 3> parse_version_triple(std::string_view text) {
  auto t = trim(text);
  while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  std::array<std::uint64_t, 3> out{0, 0, 0};
  for (std::size_t part = 0; part < 3; ++part) {
    auto dot = t.find('.');
    out[part] = parse_leading_digits(t.substr(0, dot));
    if (dot == std::string_view::npos) break;
    t.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace qyx::core
