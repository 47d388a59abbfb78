/*
 * Exercises diag_log through the files it leaves behind: server.log in the logs folder, and a
 * second copy at the path in QYX_DIAG_LOG. A fixture gives each test its own home folder and
 * starts with that variable unset. The tests then log a few messages and read the files back,
 * checking the line format, the masking of keys, rotation by size and writing from several
 * threads. The last test shows that the shared copy depends on the logs folder: if that can't be
 * created, neither file is written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/diag_log.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using qyx::testing::read_text;
using qyx::testing::TempHome;
using qyx::testing::write_text;

namespace {
struct LogFixture : ::testing::Test {
  TempHome t;
  // Initialised from t, so it must stay declared after it.
  std::filesystem::path logs = t.data_dir() / "logs";
  void SetUp() override { t.env.unset("QYX_DIAG_LOG"); }
};
}  // namespace

TEST_F(LogFixture, LineFormRedactionAndSharedCopy) {
  t.env.set("QYX_DIAG_LOG", (t / "shared/agent.log").string());  // folder missing: only server.log
  base::diag_log("INFO", "connect api_key=abc");
  auto text = read_text(logs / "server.log");
  EXPECT_TRUE(text.ends_with(" [INFO] connect api_key=[REDACTED]\n")) << text;
  // The time carries a numeric offset instead of the "Z" suffix, and nothing else in the line
  // contains that letter.
  EXPECT_EQ(text.find('Z'), std::string::npos);
  std::filesystem::create_directories(t / "shared");
  // The same setting now takes effect because its folder exists; the variable and the folder are
  // looked at again on this call.
  base::diag_log("WARN", "two");
  auto shared = read_text(t / "shared/agent.log");
  EXPECT_TRUE(shared.starts_with("[")) << shared;
  EXPECT_TRUE(shared.ends_with("] [WARN] two\n")) << shared;
  // A blank value counts as unset, so the shared file must stay as it was after "two".
  t.env.set("QYX_DIAG_LOG", "   ");
  base::diag_log("INFO", "three");
  EXPECT_EQ(read_text(t / "shared/agent.log"), shared);
  struct stat st {};
  ::stat(logs.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogFixture, RotatesAboveFiveMebibytes) {
  std::filesystem::create_directories(logs);
  // The size is compared before writing. The first call finds exactly the limit and appends, which
  // pushes the file over; the second call finds it above and rotates.
  write_text(logs / "server.log", std::string(base::kServerLogRotateBytes, 'x'));
  base::diag_log("INFO", "a");  // exactly the limit: no rotation
  EXPECT_FALSE(std::filesystem::exists(logs / "server.log.1"));
  // Each old file holds its own number, so the shift can be read from the contents: "4" ends up in
  // .5, "1" in .2, the former .5 is dropped, and the full server.log becomes .1.
  for (int n = 1; n <= 5; ++n) write_text(logs / ("server.log." + std::to_string(n)), std::to_string(n));
  base::diag_log("INFO", "b");  // now above: rotate, then write
  EXPECT_EQ(read_text(logs / "server.log.5"), "4");
  EXPECT_EQ(read_text(logs / "server.log.2"), "1");
  EXPECT_TRUE(read_text(logs / "server.log.1").ends_with("[INFO] a\n"));
  EXPECT_TRUE(read_text(logs / "server.log").ends_with("[INFO] b\n"));
  EXPECT_FALSE(std::filesystem::exists(logs / "server.log.6"));
}

TEST_F(LogFixture, ConcurrentCallsWriteWholeLines) {
  {
    // The inner scope joins all the threads before the file is read.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([i] {
        // Each thread repeats a letter of its own, so two interleaved writes would show up as a
        // line of mixed letters.
        for (int k = 0; k < 100; ++k) base::diag_log("INFO", std::string(200, static_cast<char>('a' + i)));
      });
  }
  auto text = read_text(logs / "server.log");
  std::size_t lines = 0, pos = 0, nl;
  while ((nl = text.find('\n', pos)) != std::string::npos) {
    auto line = text.substr(pos, nl - pos);
    auto body = line.substr(line.find("] ") + 2);
    EXPECT_EQ(body, std::string(200, body[0]));
    ++lines;
    pos = nl + 1;
  }
  // 8 threads times 100 calls. The total has to stay below the rotation limit, or part of the
  // lines would move to server.log.1 and be missed.
  EXPECT_EQ(lines, 800u);
}

namespace {
// "YYYY-MM-DDTHH:MM:SS.fff(fff(fff))+00:00 " at the start of the line; the rest is returned.
std::optional<std::string> after_time_stamp(const std::string& line) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > line.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (line[i] < '0' || line[i] > '9') return false;
    return true;
  };
  if (!digits(0, 4) || line[4] != '-' || !digits(5, 2) || line[7] != '-' || !digits(8, 2) || line[10] != 'T' ||
      !digits(11, 2) || line[13] != ':' || !digits(14, 2) || line[16] != ':' || !digits(17, 2) || line[19] != '.')
    return std::nullopt;
  // The bounds check in digits ends this loop at the end of the line.
  std::size_t n = 0;
  while (digits(20 + n, 1)) ++n;
  if (n != 3 && n != 6 && n != 9) return std::nullopt;
  if (line.compare(20 + n, 7, "+00:00 ") != 0) return std::nullopt;
  // 27 + n skips 20 characters up to and including the dot, n fraction digits and the 7 of "+00:00
  // "; with milliseconds the rest starts at index 30.
  return line.substr(27 + n);
}
}  // namespace

TEST_F(LogFixture, BothCopiesMaskedAndNothingOnTheConsole) {
  t.env.set("QYX_DIAG_LOG", (t / "agent.log").string());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  base::diag_log("WARN", "msg");
  base::diag_log("WARN", "login api_key=sk-1 ok");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::string text = read_text(logs / "server.log");
  auto nl = text.find('\n');
  EXPECT_EQ(after_time_stamp(text.substr(0, nl)), "[WARN] msg") << text;
  // The length drops just the final newline. A third line would leave a newline inside the
  // compared text and fail, so this also checks that there are two lines.
  EXPECT_EQ(after_time_stamp(text.substr(nl + 1, text.size() - nl - 2)), "[WARN] login api_key=[REDACTED] ok") << text;
  // "[<unix seconds>] [WARN] <message>" per line.
  std::string shared = read_text(t / "agent.log");
  const char* want[] = {"] [WARN] msg", "] [WARN] login api_key=[REDACTED] ok"};
  std::size_t pos = 0;
  for (const char* rest : want) {
    auto end = shared.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << shared;
    std::string line = shared.substr(pos, end - pos);
    auto close = line.find(']');
    ASSERT_TRUE(line.starts_with("[") && close > 1) << line;
    // Between the brackets there may be digits only, unlike the calendar time in server.log.
    EXPECT_EQ(line.substr(1, close - 1).find_first_not_of("0123456789"), std::string::npos) << line;
    EXPECT_EQ(line.substr(close), rest);
    pos = end + 1;
  }
  // Having consumed the two expected lines, pos must be at the end, so nothing else was written.
  EXPECT_EQ(pos, shared.size());
}

// The agent.log path itself is writable here, so its absence shows that a failure on the logs
// folder also skips the shared copy. The reverse doesn't hold: a missing shared folder still
// leaves server.log written.
TEST_F(LogFixture, UncreatableLogsFolderWritesNothingAnywhere) {
  write_text(t / "h/data", "a file where the data folder should be");
  t.env.set("QYX_DIAG_LOG", (t / "agent.log").string());
  ::testing::internal::CaptureStderr();
  base::diag_log("ERROR", "lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(t / "agent.log"));
}
