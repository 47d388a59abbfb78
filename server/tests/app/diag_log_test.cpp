/*
 * Exercises diag_log through the files it writes: the line's form and the hiding of keys, the
 * optional shared copy named by QYX_DIAG_LOG, rotation, and calls from several threads. The
 * variable is read at each call, so a test can change the target between two lines. Rotation is
 * decided before a line is written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "app/diag_log.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using qyx::testing::read_text;
using qyx::testing::TempDir;
using qyx::testing::write_text;

namespace {
struct LogFixture : ::testing::Test {
  TempDir t;
  std::filesystem::path logs = t / "h/data/logs";
  // setenv lasts for the whole process and a test may leave the shared path set, so both variables
  // are set up again before each test.
  void SetUp() override {
    ::setenv("QYX_HOME", (t / "h").c_str(), 1);
    ::unsetenv("QYX_DIAG_LOG");
  }
};
}  // namespace

TEST_F(LogFixture, LineFormRedactionAndSharedCopy) {
  ::setenv("QYX_DIAG_LOG", (t / "shared/agent.log").c_str(), 1);  // folder missing: only server.log
  app::diag_log("INFO", "connect api_key=abc");
  auto text = read_text(logs / "server.log");
  EXPECT_TRUE(text.ends_with(" [INFO] connect api_key=[REDACTED]\n")) << text;
  // The stamp carries no "Z" suffix; the message has no such letter either, so the whole text can
  // be searched.
  EXPECT_EQ(text.find('Z'), std::string::npos);
  std::filesystem::create_directories(t / "shared");
  app::diag_log("WARN", "two");
  auto shared = read_text(t / "shared/agent.log");
  EXPECT_TRUE(shared.starts_with("[")) << shared;
  EXPECT_TRUE(shared.ends_with("] [WARN] two\n")) << shared;
  ::setenv("QYX_DIAG_LOG", "   ", 1);
  // A path of blanks counts as none, so the shared file must stay as it was.
  app::diag_log("INFO", "three");
  EXPECT_EQ(read_text(t / "shared/agent.log"), shared);
  struct stat st {};
  ::stat(logs.c_str(), &st);
  // The log folder was created by diag_log itself, open to its owner alone. The mask drops the
  // file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogFixture, RotatesAboveFiveMebibytes) {
  std::filesystem::create_directories(logs);
  write_text(logs / "server.log", std::string(app::kServerLogRotateBytes, 'x'));
  app::diag_log("INFO", "a");  // exactly the limit: no rotation
  EXPECT_FALSE(std::filesystem::exists(logs / "server.log.1"));
  // Each old log holds its own number, so the content shows where it was moved.
  for (int n = 1; n <= 5; ++n) write_text(logs / ("server.log." + std::to_string(n)), std::to_string(n));
  app::diag_log("INFO", "b");  // now above: rotate, then write
  // Each file moves up by one: 4 becomes 5, 1 becomes 2, and the full log becomes 1. The former
  // fifth is dropped, so no sixth appears.
  EXPECT_EQ(read_text(logs / "server.log.5"), "4");
  EXPECT_EQ(read_text(logs / "server.log.2"), "1");
  EXPECT_TRUE(read_text(logs / "server.log.1").ends_with("[INFO] a\n"));
  EXPECT_TRUE(read_text(logs / "server.log").ends_with("[INFO] b\n"));
  EXPECT_FALSE(std::filesystem::exists(logs / "server.log.6"));
}

TEST_F(LogFixture, ConcurrentCallsWriteWholeLines) {
  {
    // The threads are joined when this block ends, so the file is read after the last write.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([i] {
        for (int k = 0; k < 100; ++k) app::diag_log("INFO", std::string(200, static_cast<char>('a' + i)));
      });
  }
  auto text = read_text(logs / "server.log");
  std::size_t lines = 0, pos = 0, nl;
  while ((nl = text.find('\n', pos)) != std::string::npos) {
    auto line = text.substr(pos, nl - pos);
    auto body = line.substr(line.find("] ") + 2);
    // A line mixed from two threads or cut short would differ from 200 copies of its own first
    // letter.
    EXPECT_EQ(body, std::string(200, body[0]));
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 400u);
}
