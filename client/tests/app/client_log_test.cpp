/*
 * Checks the client log through its two outputs, captured standard error and the log file in a
 * temporary documents folder. The tests cover the level threshold, the line formats, masking,
 * rotation and the choice of folder. Environment variables steer the code under test, so each test
 * sets or clears the ones it depends on. The rotation race needs real processes and runs two
 * copies of the harness, held back by marker files until both are ready.
 */
#include "app/client_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "client/tests/support/harness.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::app {
namespace {

namespace fs = std::filesystem;
using qyx::testing::read_text;
using qyx::testing::ScopedEnvs;
using qyx::testing::TempDir;
using qyx::testing::write_text;

// A final newline adds no empty entry, so the size of the result is the number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Members are destroyed in reverse order: the environment goes before the folder that its variable
// points into.
struct LogDir {
  TempDir tmp;
  ScopedEnvs env;
  LogDir() { env.set("QYX_DOCUMENTS_DIR", (tmp / "docs").string()); }
  fs::path log() const { return tmp / "docs/qyx_agent.log"; }
};

TEST(ClientLog, ThresholdFromQyxLogAtEveryCall) {
  LogDir d;
  struct Case {
    std::optional<std::string> value;
    std::string written;  // the levels that pass, in the order ERROR, WARN, INFO, DEBUG
  } cases[] = {
      {std::nullopt, "EWI"}, {"", "EWI"}, {"info", "EWI"},  {"warning", "EWI"}, {"x", "EWI"},
      {"WARN", "EW"},        {"warn", "EW"}, {"error", "E"}, {"debug", "EWID"},  {"DEBUG", "EWID"},
  };
  // An unset variable and an empty one are separate cases, though both let ERROR, WARN and INFO
  // through, as does an unknown word.
  for (const auto& c : cases) {
    if (c.value) d.env.set("QYX_LOG", *c.value);
    else d.env.unset("QYX_LOG");
    ::testing::internal::CaptureStderr();
    for (const char* level : {"ERROR", "WARN", "INFO", "DEBUG"}) write_client_log(level, "m");
    std::string got;
    // "[qyx-client] " is 13 characters long, so index 13 is the first letter of the level; the
    // letters collected in order show which calls passed.
    for (const auto& l : lines_of(::testing::internal::GetCapturedStderr())) got += l.substr(13, 1);
    EXPECT_EQ(got, c.written) << (c.value ? *c.value : "(unset)");
  }
}

TEST(ClientLog, OneCallWritesStandardErrorAndTheDiagnosticLog) {
  LogDir d;
  d.env.unset("QYX_LOG");
  ::testing::internal::CaptureStderr();
  write_client_log("WARN", "msg");
  write_client_log("warn", "second");  // the word as the caller wrote it
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[qyx-client] WARN msg\n[qyx-client] warn second\n");
  auto lines = lines_of(read_text(d.log()));
  ASSERT_EQ(lines.size(), 2u);
  // In the file a ten-digit stamp takes the place of the program's tag; level and message are the
  // same as on standard error.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[[0-9]{10}\] WARN msg)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[[0-9]{10}\] warn second)"))) << lines[1];
}

// Eight threads with 50 lines each give 400 lines in either output. The pattern must match a line
// from end to end, so two lines mixed together, a missing piece or a token left readable fails.
// The text after "&" has to survive, which shows that masking stops at the end of the value.
TEST(ClientLog, EveryDestinationIsMaskedAndConcurrentLinesStayWhole) {
  LogDir d;
  d.env.unset("QYX_LOG");
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        write_client_log("INFO", "t" + std::to_string(t) + " url?token=s" + std::to_string(i) + "&x=" + std::string(200, 'a'));
    });
  // All writers must be done before the capture is read, or late lines would be missing from the
  // count.
  for (auto& t : threads) t.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::regex err_line(R"(\[qyx-client\] INFO t[0-7] url\?token=\[REDACTED\]&x=a{200})");
  const std::regex file_line(R"(\[[0-9]+\] INFO t[0-7] url\?token=\[REDACTED\]&x=a{200})");
  auto err_lines = lines_of(err);
  auto file_lines = lines_of(read_text(d.log()));
  EXPECT_EQ(err_lines.size(), 400u);
  EXPECT_EQ(file_lines.size(), 400u);
  for (const auto& l : err_lines) ASSERT_TRUE(std::regex_match(l, err_line)) << l;
  for (const auto& l : file_lines) ASSERT_TRUE(std::regex_match(l, file_line)) << l;
}

TEST(ClientLog, DiagnosticLogRotatesAboveTenMebibytesThroughFiveCopies) {
  LogDir d;
  fs::create_directories(d.log().parent_path());
  const std::string base = d.log().string();
  // The size before the write decides: a file of exactly the limit still takes the line, one byte
  // more makes it rotate.
  write_text(d.log(), std::string(kDiagLogRotateBytes, 'x'));
  append_diag_log("at the limit");  // exactly 10 MiB before it: no rotation
  EXPECT_FALSE(fs::exists(base + ".1"));

  // Each old copy holds its own number, so the shift can be read from the contents: afterwards
  // ".3" holds "copy2", ".1" holds the big log, and "copy5" is gone.
  for (int k = 1; k <= 5; ++k) write_text(base + "." + std::to_string(k), "copy" + std::to_string(k));
  write_text(d.log(), std::string(kDiagLogRotateBytes + 1, 'y'));
  append_diag_log("fresh");
  auto lines = lines_of(read_text(d.log()));
  // The new line is alone in the file, so the rotation took place before the write and not after
  // it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] fresh"), std::string::npos);
  EXPECT_EQ(fs::file_size(base + ".1"), kDiagLogRotateBytes + 1);
  for (int k = 2; k <= 5; ++k) EXPECT_EQ(read_text(base + "." + std::to_string(k)), "copy" + std::to_string(k - 1));
  EXPECT_FALSE(fs::exists(base + ".6"));
}

TEST(ClientLog, TwoProcessesRotatingTogetherLoseNoCopy) {
  TempDir tmp;
  const fs::path docs = tmp / "docs";
  fs::create_directories(docs);
  // Each writes 30 lines of 1 MiB. Ten lines take a file past its limit, so the 60 lines fill the
  // file and its five copies exactly, and only when every rotation moves a full file once: a
  // rotation done twice leaves a part-filled copy or a gap, and the oldest lines drop off. Each rotation pauses between its size check
  // and its renames, long enough for the other writer's next line to find the file still too big.
  const std::string text(1 << 20, 'z');
  const std::map<std::string, std::optional<std::string>> env{{"QYX_DOCUMENTS_DIR", docs.string()}};
  // Both start writing at once.
  auto writer = [&](const std::string& t) {
    // Separate processes are needed because threads of one process could be kept apart by a lock
    // that another process does not see. The letter in `text` marks the writer's lines, and the
    // pad brings each to just over 1 MiB.
    return client::testing::start_harness("diag",
                                          {{"text", t},
                                           {"pad", text.size()},
                                           {"repeat", 30},
                                           {"rotation_pause", true},
                                           {"ready_file", (tmp / ("ready." + t)).string()},
                                           {"go_file", (tmp / "go").string()}},
                                          env);
  };
  auto a = writer("a");
  auto b = writer("b");
  ASSERT_TRUE(a && b);
  // Waits up to 60 s for both ready files. The go file is written even when the time runs out, so
  // that the harness processes are not left waiting for it.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !(fs::exists(tmp / "ready.a") && fs::exists(tmp / "ready.b")) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_text(tmp / "go", "go");
  EXPECT_EQ(client::testing::finish_harness(*a).exit, 0);
  EXPECT_EQ(client::testing::finish_harness(*b).exit, 0);
  std::size_t as = 0, bs = 0;
  for (const char* suffix : {"", ".1", ".2", ".3", ".4", ".5"}) {
    const fs::path p = docs / (std::string("qyx_agent.log") + suffix);
    // A missing copy is not an error at this point; the lines it should have held show up as a
    // shortfall in the totals.
    if (!fs::exists(p)) continue;
    for (const auto& l : lines_of(read_text(p))) {
      // The expected length is the stamp up to and including "] ", one letter for the writer and
      // the 1 MiB pad. A line torn or joined by the other process has another length, and then its
      // letter could not be relied on for the count.
      ASSERT_EQ(l.size(), l.find("] ") + 2 + text.size() + 1) << p;
      (l[l.find("] ") + 2] == 'a' ? as : bs)++;
    }
  }
  EXPECT_EQ(as, 30u);
  EXPECT_EQ(bs, 30u);
}

TEST(ClientLog, DocumentsFolderFallsBackToTheTemporaryFolder) {
  TempDir tmp;
  ScopedEnvs env;
  // Every variable that could name a folder is cleared first, so the machine's own settings cannot
  // decide the result and TMPDIR is what remains.
  for (const char* v : {"QYX_DOCUMENTS_DIR", "XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME", "HOME"}) env.unset(v);
  env.set("TMPDIR", tmp.path().string());
  EXPECT_EQ(user_documents_dir(), tmp.path());
  env.set("QYX_DOCUMENTS_DIR", "  ");  // blank counts as unset
  EXPECT_EQ(user_documents_dir(), tmp.path());
  // The blank QYX_DOCUMENTS_DIR is still set here, so this also shows that a blank value lets the
  // next variable have its turn.
  env.set("XDG_DOCUMENTS_DIR", (tmp / "xdg").string());
  EXPECT_EQ(user_documents_dir(), tmp / "xdg");
}

TEST(ClientLog, AnUncreatableFolderDropsOnlyTheFileLine) {
  TempDir tmp;
  // A regular file stands where the parent folder would have to be, so creating "file/docs" fails
  // whatever rights the test runs with.
  write_text(tmp / "file", "x");
  ScopedEnvs env;
  env.set("QYX_DOCUMENTS_DIR", (tmp / "file/docs").string());
  env.unset("QYX_LOG");
  ::testing::internal::CaptureStderr();
  write_client_log("ERROR", "still here");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[qyx-client] ERROR still here\n");
  // The failed attempt must leave the file in the way as it was.
  EXPECT_EQ(read_text(tmp / "file"), "x");
}

}  // namespace
}  // namespace qyx::client::app
