// Byte bodies as answers: the type is sent only when it can stand in a header.
#include <gtest/gtest.h>

#include "api/bytes_response.hpp"

namespace qyx::api {
namespace {

TEST(BytesResponse, ValidTypesCarryTheBodyOthersAnEmpty200) {
  auto r = bytes_response(std::string("# T\n\0x", 6), "text/markdown; charset=utf-8");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/markdown; charset=utf-8");
  EXPECT_EQ(r.body, std::string("# T\n\0x", 6));
  for (const char* bad : {"text/plain\r\nSet-Cookie: a=b", "text/\x7f", "тип"}) {
    auto e = bytes_response("body", bad);
    EXPECT_EQ(e.status, 200) << bad;
    EXPECT_TRUE(e.content_type.empty()) << bad;
    EXPECT_TRUE(e.body.empty()) << bad;
  }
}

}  // namespace
}  // namespace qyx::api
