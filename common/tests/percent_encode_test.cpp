/*
 * Checks that percent_encode keeps unreserved characters and writes other bytes as uppercase hex,
 * and that percent_decode restores the text.
 */
#include <gtest/gtest.h>

#include "common/net/http_server.hpp"

namespace qyx::net {
namespace {

TEST(PercentEncode, OnlyUnreservedBytesStayAndDecodingGivesTheTextBack) {
  EXPECT_EQ(percent_encode("a-Z_0.~"), "a-Z_0.~");
  EXPECT_EQ(percent_encode("/a b+c&d=é\xFF"), "%2Fa%20b%2Bc%26d%3D%C3%A9%FF");
  for (std::string s : {"", "x y", "a+b%", "путь/к файлу?&#"}) EXPECT_EQ(percent_decode(percent_encode(s), true), s);
}

}  // namespace
}  // namespace qyx::net
