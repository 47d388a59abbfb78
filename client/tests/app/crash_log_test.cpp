/*
 * Checks how the client records its own crashes, by making one happen and reading back what it
 * left. A guarded thread throws inside the test process, while the fatal signal is raised in a
 * separate harness process, because it ends the process it hits. Both cases point
 * QYX_DOCUMENTS_DIR at a temporary folder first, then look for the same entry in stderr,
 * client-crash.log and qyx_agent.log.
 */
#include "app/crash_log.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "client/tests/support/harness.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::app {
namespace {

namespace fs = std::filesystem;
using qyx::testing::read_text;
using qyx::testing::TempDir;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CrashLog, AnExceptionEndsOnlyItsGuardedThreadAndLeavesOneMaskedEntry) {
  TempDir tmp;
  qyx::testing::ScopedEnv docs("QYX_DOCUMENTS_DIR", (tmp / "docs").c_str());
  ::testing::internal::CaptureStderr();
  auto t = start_guarded_thread("poller", [] { throw std::runtime_error("broken api_key=k1"); });
  // The join comes before stderr and the logs are read, so the entry is complete by then; that the
  // test goes on shows the exception ended only this thread.
  t.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PANIC: thread 'poller': broken api_key=[REDACTED]\n"), std::string::npos) << err;

  const std::string crash = read_text(tmp / "docs/client-crash.log");
  EXPECT_TRUE(crash.starts_with("PANIC: thread 'poller': broken api_key=[REDACTED]\n")) << crash;
  EXPECT_TRUE(crash.ends_with("\n\n"));
  EXPECT_EQ(count_of(crash, "PANIC: "), 1u);
  // A header and one frame before the closing blank line make 3 newlines, so more than 3 needs at
  // least two lines in between.
  EXPECT_GT(count_of(crash, "\n"), 3u);  // the backtrace's frames
  EXPECT_EQ(crash.find("k1"), std::string::npos);

  const std::string diag = read_text(tmp / "docs/qyx_agent.log");
  EXPECT_EQ(count_of(diag, "PANIC: "), 1u);
  EXPECT_TRUE(diag.starts_with("[")) << diag;
  EXPECT_NE(diag.find("] PANIC: thread 'poller': broken api_key=[REDACTED]"), std::string::npos);
}

TEST(CrashLog, AFatalSignalWritesTheEntryAndThenTheProcessDies) {
  TempDir tmp;
  auto r = client::testing::run_harness("crash_signal", {{"signal", SIGSEGV}},
                                        {{"QYX_DOCUMENTS_DIR", (tmp / "docs").string()}});
  // Death by a signal is reported as 128 plus its number, which for SIGSEGV on Linux is 128 + 11 =
  // 139.
  EXPECT_EQ(r.exit, 128 + SIGSEGV);
  EXPECT_TRUE(r.out.empty());
  const std::string crash = read_text(tmp / "docs/client-crash.log");
  EXPECT_TRUE(crash.starts_with("PANIC: SIGSEGV (Segmentation fault)\n")) << crash;
  EXPECT_EQ(count_of(crash, "PANIC: "), 1u);
  EXPECT_EQ(count_of(read_text(tmp / "docs/qyx_agent.log"), "] PANIC: SIGSEGV"), 1u);
  EXPECT_NE(r.err.find("PANIC: SIGSEGV"), std::string::npos);
}

}  // namespace
}  // namespace qyx::client::app
