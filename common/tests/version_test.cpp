#include "common/core/version.hpp"

#include <gtest/gtest.h>

namespace qyx::core {
namespace {

using Triple = std::array<std::uint64_t, 3>;

TEST(VersionTriple, Table) {
  const std::pair<const char*, Triple> cases[] = {
      {" v0.3.60 ", {0, 3, 60}},
      {"v1.2", {1, 2, 0}},
      {"vv2", {2, 0, 0}},
      {"V1.2.3", {0, 2, 3}},  // only the lower-case letter is dropped
      {"60-beta", {60, 0, 0}},
      {" 0.3.61-beta ", {0, 3, 61}},
      {"1.x.7rc", {1, 0, 7}},
      {"1.2.3.4", {1, 2, 3}},
      {"", {0, 0, 0}},
      // 2^64 - 1 fits; one more, or a 30-digit piece, does not and counts as 0.
      {"18446744073709551615.1.18446744073709551616", {18446744073709551615ull, 1, 0}},
      {"1.123456789012345678901234567890.3", {1, 0, 3}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version_triple(text), want) << text;
}

TEST(VersionTriple, LeadingDigits) {
  EXPECT_EQ(parse_leading_digits("60-beta"), 60u);
  EXPECT_EQ(parse_leading_digits("beta"), 0u);
  EXPECT_EQ(parse_leading_digits("007"), 7u);
  EXPECT_EQ(parse_leading_digits("99999999999999999999"), 0u);
}

}  // namespace
}  // namespace qyx::core
