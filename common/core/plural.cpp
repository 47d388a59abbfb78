/*
 * Picks the Russian noun form by a count's last two digits, so that 121 takes one and 111 takes
 * many.
 */
#include "common/core/plural.hpp"

namespace qyx::core {

std::string_view ru_plural(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many) {
  const std::uint64_t tens = n % 100, units = n % 10;
  if (units == 1 && tens != 11) return one;
  // 22 passes here; 112 falls through to many.
  if (units >= 2 && units <= 4 && (tens < 12 || tens > 14)) return few;
  return many;
}

std::string ru_count(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many) {
  std::string out = std::to_string(n);
  out += ' ';
  out += ru_plural(n, one, few, many);
  return out;
}

}  // namespace qyx::core
