// Small list operations over JSON records that the trace and statistics answers share.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <vector>

namespace qyx::ops {

// At most `n` values from the end of `records`, the last one first.
std::vector<nlohmann::json> take_last_records(const std::vector<nlohmann::json>& records, std::size_t n);

}  // namespace qyx::ops
