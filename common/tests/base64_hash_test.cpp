#include <gtest/gtest.h>

#include <string>

#include "common/core/hash.hpp"

using namespace qyx;

TEST(Fnv1a64, KnownValues) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::fnv1a64_hex(c.text), c.hex) << c.text;
  static_assert(core::fnv1a64("") == 0xcbf29ce484222325ULL);
  // Bytes above 0x7F count as unsigned: "\xff" differs from a sign-extended reading.
  EXPECT_EQ(core::fnv1a64("\xff"), (0xcbf29ce484222325ULL ^ 0xffULL) * 0x100000001b3ULL);
}
