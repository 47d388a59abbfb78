// Russian nouns after a count: the one / few / many forms ("1 ход", "2 хода", "5 ходов"), the
// same rule the page's fmtCount follows.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qyx::core {

// The noun form a whole count takes: one for 1, 21, 101 (not 11); few for 2-4, 22-24 (not
// 12-14); many for the rest, 0 included.
std::string_view ru_plural(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many);

// The count and its noun: ru_count(3, "ход", "хода", "ходов") is "3 хода".
std::string ru_count(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many);

}  // namespace qyx::core
