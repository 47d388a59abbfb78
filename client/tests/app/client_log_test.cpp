#include "app/client_log.hpp"

#include <gtest/gtest.h>

namespace qyx::client::app {
namespace {

TEST(ClientLog, WritesTheLevelledLineToStandardError) {
  ::testing::internal::CaptureStderr();
  write_client_log("WARN", "disk almost full");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[qyx-client] WARN disk almost full\n");
}

}  // namespace
}  // namespace qyx::client::app
