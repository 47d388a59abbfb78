/*
 * Checks log lines as they end up on disk, written by append_log_line into a temporary folder.
 * Secrets must be masked, and a file above its size limit must move to numbered copies before the
 * new line goes in. A missing folder loses the line without an exception.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/core/log_file.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using qyx::testing::read_text;
using qyx::testing::TempDir;
using qyx::testing::write_text;

TEST(LogFile, MasksEachLineAndKeepsItsNewline) {
  TempDir t;
  const core::LogFile f{t / "a.log", 0, 0, 0644};
  core::append_log_line(f, "x token=\"abc");  // an open quote must not swallow the line end
  core::append_log_line(f, "next api_key=k1");
  EXPECT_EQ(read_text(t / "a.log"), "x token=[REDACTED]\nnext api_key=[REDACTED]\n");
  struct stat st {};
  ::stat((t / "a.log").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  core::append_log_line({t / "missing/b.log"}, "lost");  // no folder is made
  EXPECT_FALSE(std::filesystem::exists(t / "missing"));
}

TEST(LogFile, RotatesThroughItsCopiesOnly) {
  TempDir t;
  // A limit of 4 bytes and two copies. The size is tested before the append: 1234 is exactly 4, so
  // a still goes in and makes 6 bytes, and b then finds a file above the limit.
  const core::LogFile f{t / "s.log", 4, 2};
  write_text(t / "s.log", "1234");
  core::append_log_line(f, "a");  // at the limit: no rotation
  EXPECT_FALSE(std::filesystem::exists(t / "s.log.1"));
  core::append_log_line(f, "b");
  core::append_log_line(f, "c");  // "b\n" is below the limit
  write_text(t / "s.log", "12345");
  core::append_log_line(f, "d");
  EXPECT_EQ(read_text(t / "s.log"), "d\n");
  EXPECT_EQ(read_text(t / "s.log.1"), "12345");
  EXPECT_EQ(read_text(t / "s.log.2"), "1234a\n");
  write_text(t / "s.log", "123456");
  core::append_log_line(f, "e");  // the oldest copy is dropped
  EXPECT_EQ(read_text(t / "s.log.1"), "123456");
  EXPECT_EQ(read_text(t / "s.log.2"), "12345");
  EXPECT_FALSE(std::filesystem::exists(t / "s.log.3"));

  const core::LogFile unbounded{t / "u.log"};
  write_text(t / "u.log", std::string(100, 'x'));
  core::append_log_line(unbounded, "y");
  EXPECT_FALSE(std::filesystem::exists(t / "u.log.1"));
}
