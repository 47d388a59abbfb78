/*
 * Sends events through the store's trace writer and reads back the per-chat JSON Lines files it
 * leaves in a temporary home. The fixture unsets both trace variables before each test, so files
 * land in the default folder until a test points them elsewhere. The event number is shared by
 * every chat in the process, so the tests take it from peek_trace_seq just before an event and
 * compare against that, not against fixed values. The cases cover the layout of a line, the
 * switch, unusable ids and folders, parallel writers, and files changed between two events.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/core/json_read.hpp"
#include "store/trace.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::TempHome;

namespace {
struct TraceFixture : ::testing::Test {
  TempHome t;
  void SetUp() override {
    t.env.unset("QYX_TRACE");
    t.env.unset("QYX_TRACE_DIR");
  }
  std::filesystem::path dir() { return t / "h/data/traces"; }
  // Counts only lines that end in a newline, so a tail cut off in mid-write shows up as a missing
  // entry.
  std::vector<json> lines(const std::string& chat) {
    std::vector<json> out;
    std::string text = read_text(dir() / (chat + ".jsonl"));
    std::size_t pos = 0, nl;
    while ((nl = text.find('\n', pos)) != std::string::npos) {
      out.push_back(*core::parse_json(text.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return out;
  }
};
}  // namespace

TEST_F(TraceFixture, LinesAreCompactSortedAndNumberedAcrossChats) {
  auto first = store::peek_trace_seq();
  // The payload brings its own kind and seq, and both must lose: the line keeps tool_call and the
  // shared number, not "bad" and 99.
  store::trace_event("aaaa1111", "tool_call", json{{"tool", "x"}, {"ms", 5}, {"kind", "bad"}, {"seq", 99}});
  // An array has no named fields to merge, so the line holds just chat, kind, seq and ts, the four
  // counted below.
  store::trace_event("bbbb2222", "turn_done", json::array({1}));
  auto a = lines("aaaa1111");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["seq"], first);
  EXPECT_EQ(a[0]["kind"], "tool_call");
  EXPECT_EQ(a[0]["chat"], "aaaa1111");
  EXPECT_TRUE(a[0]["ts"].get<std::string>().ends_with("+00:00"));
  auto raw = read_text(dir() / "aaaa1111.jsonl");
  EXPECT_TRUE(raw.starts_with("{\"chat\":\"aaaa1111\",\"kind\":\"tool_call\",\"ms\":5,\"seq\":")) << raw;
  auto b = lines("bbbb2222");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["seq"], first + 1);
  EXPECT_EQ(b[0].size(), 4u);
}

TEST_F(TraceFixture, SwitchAndUnsafeIds) {
  auto seq = store::peek_trace_seq();
  // Spaces around the 0 are ignored. Switched off, an event does not even use up a number, while
  // "false" further down still leaves tracing on.
  t.env.set("QYX_TRACE", " 0 ");
  store::trace_event("cccc", "x", json::object());
  EXPECT_EQ(store::peek_trace_seq(), seq);
  EXPECT_FALSE(std::filesystem::exists(dir() / "cccc.jsonl"));
  t.env.set("QYX_TRACE", "false");
  store::trace_event("cccc", "x", json::object());
  EXPECT_TRUE(std::filesystem::exists(dir() / "cccc.jsonl"));
  // An id that could leave the folder writes nothing but uses its number.
  seq = store::peek_trace_seq();
  store::trace_event("../x", "x", json::object());
  EXPECT_EQ(store::peek_trace_seq(), seq + 1);
  // From the traces folder, ../x.jsonl would be this path.
  EXPECT_FALSE(std::filesystem::exists(t / "h/data/x.jsonl"));
}

TEST_F(TraceFixture, TraceDirOverrideAndUncreatableFolder) {
  // A blank override counts as none.
  t.env.set("QYX_TRACE_DIR", "  ");
  EXPECT_EQ(store::trace_dir(), dir());
  t.env.set("QYX_TRACE_DIR", (t / "elsewhere").string());
  store::trace_event("dddd", "x", json::object());
  EXPECT_TRUE(std::filesystem::exists(t / "elsewhere/dddd.jsonl"));
  qyx::testing::write_text(t / "blocker", "file");
  // A plain file stands where the folder should be, so nothing can be written there; the call
  // still returns and uses its number.
  t.env.set("QYX_TRACE_DIR", (t / "blocker").string());
  auto seq = store::peek_trace_seq();
  store::trace_event("dddd", "x", json::object());
  EXPECT_EQ(store::peek_trace_seq(), seq + 1);
}

TEST_F(TraceFixture, ConcurrentWritersKeepWholeOrderedLines) {
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([] {
      // The 500-byte padding makes the lines long enough for mixed writes to show as broken JSON
      // or a wrong count.
      for (int k = 0; k < 50; ++k) store::trace_event("eeee", "x", json{{"pad", std::string(500, 'p')}});
    });
  // Destroying the jthreads joins them, so all 8 * 50 = 400 events are finished before the file is
  // read.
  ts.clear();
  auto l = lines("eeee");
  ASSERT_EQ(l.size(), 400u);
  // Strictly rising numbers mean that taking a number and writing its line happen in one order
  // across threads.
  for (std::size_t i = 1; i < l.size(); ++i) EXPECT_LT(l[i - 1]["seq"], l[i]["seq"]);
}

// A trace file is kept open for its next lines: one removed or replaced meanwhile gets the next
// line in a new file, and the lines go on after the kept files are closed.
TEST_F(TraceFixture, AFileRemovedOrReplacedGetsItsNextLinesAnew) {
  store::trace_event("ffff", "first", json::object());
  std::filesystem::remove(dir() / "ffff.jsonl");
  store::trace_event("ffff", "after_removal", json::object());
  auto l = lines("ffff");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["kind"], "after_removal");

  qyx::testing::write_text(t / "replacement", "");
  // The rename swaps in another file with no moment when the name is missing, so checking that the
  // path exists would not notice the change.
  std::filesystem::rename(t / "replacement", dir() / "ffff.jsonl");
  store::trace_event("ffff", "after_replace", json::object());
  store::close_trace_files();
  store::trace_event("ffff", "after_close", json::object());
  l = lines("ffff");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["kind"], "after_replace");
  EXPECT_EQ(l[1]["kind"], "after_close");
}
