/*
 * Pins normalize_newlines: \r\n and a lone \r both become \n, so \r\r\n gives two newlines, not
 * three.
 */
#include "bridge/line_changes.hpp"

#include <gtest/gtest.h>

namespace qyx::client::bridge {
namespace {

TEST(LineChanges, NormalizeNewlines) {
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_EQ(normalize_newlines("\r\r\n"), "\n\n");
  EXPECT_EQ(normalize_newlines("plain\n"), "plain\n");
}

}  // namespace
}  // namespace qyx::client::bridge
