/*
 * Checks that count_line_changes pairs equal lines wherever they stand and ignores CRLF against LF
 * and a missing final newline.
 */
#include "common/core/line_changes.hpp"

#include <gtest/gtest.h>

namespace qyx::core {
namespace {

TEST(LineChanges, CountsCompareTheTextsAsMultisetsOfLines) {
  // In want, added lines come first, then removed ones: two x against one gives {0, 1}.
  struct Case {
    const char *old_text, *new_text;
    LineChanges want;
  } cases[] = {
      {"a\nb\nc\n", "c\nb\na\n", {0, 0}},
      {"x\nx\n", "x\n", {0, 1}},
      {"", "a\n", {1, 0}},
      {"a\r\nb\r\n", "a\nb\n", {0, 0}},
      {"a\nb\n", "a \nb\n", {1, 1}},
      {"a", "a\n", {0, 0}},
      {"\n", "", {0, 1}},
      {"a\rb\n", "a\nb\n", {2, 1}},  // a lone CR stays inside its line
  };
  for (const auto& c : cases) EXPECT_EQ(count_line_changes(c.old_text, c.new_text), c.want) << c.old_text << "|" << c.new_text;
}

}  // namespace
}  // namespace qyx::core
