/*
 * Checks that os_error_text gives the system's message with the error number behind it, from a
 * plain errno or a std::error_code.
 */
#include "common/core/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qyx::core {
namespace {

TEST(OsError, TheSystemMessageThenTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ENOTDIR), "Not a directory (os error 20)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::file_exists)), "File exists (os error 17)");
}

}  // namespace
}  // namespace qyx::core
