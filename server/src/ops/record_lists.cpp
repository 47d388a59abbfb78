/*
 * Copies the end of a record list in reverse: from 1, 2, 3 with n = 2 come 3, 2.
 */
#include "ops/record_lists.hpp"

#include <algorithm>

namespace qyx::ops {

std::vector<nlohmann::json> take_last_records(const std::vector<nlohmann::json>& records, std::size_t n) {
  const std::size_t take = std::min(n, records.size());
  return {records.rbegin(), records.rbegin() + static_cast<std::ptrdiff_t>(take)};
}

}  // namespace qyx::ops
