/*
 * Checks the JSON index file kept for a chat: its strict parser, its exact text form, its path,
 * its writes and the HTTP report built from it. Text goes through parse_index_file into an
 * IndexFile and back through index_file_to_text, and the tests compare both directions, down to
 * the bits of the vector floats. Files are written either directly or by a background writer,
 * whose waiting text read_index_text must return until flush_index_writes has put it on disk. The
 * last test sends requests through a router and shows that a missing or broken index is reported
 * as an empty one, while an unknown chat gets a 404.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <chrono>
#include <filesystem>

#include "api/chat_files_routes.hpp"
#include "common/core/fs.hpp"
#include "store/chat_ops.hpp"
#include "store/context_index_file.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;

namespace {

constexpr const char* kEmpty = R"({"version":1,"model":"m","source":"hash","entries":[]})";

// The entry is pasted in unchecked, so that a case can hand the parser a malformed one.
std::string with_entry(const std::string& entry) {
  return R"({"version":1,"model":"m","source":"hash","entries":[)" + entry + "]}";
}

}  // namespace

// The rules the cases pin down: a field may not be missing or appear twice, except that vec may be
// left out and unknown fields are skipped. Whitespace around the document is accepted, other
// trailing text is not. The version is an unsigned 32-bit number, so 4294967295 reads and
// 4294967296 fails.
TEST(ContextIndexFile, ParseAcceptsOnlyTheExactShape) {
  struct Case {
    std::string text;
    const char* error;  // a part of the error text; nullptr: reads
  } cases[] = {
      {kEmpty, nullptr},
      {std::string(" \n") + kEmpty + "\n ", nullptr},
      {std::string(kEmpty) + "x", "trailing characters at line 1 column"},
      {with_entry(R"({"id":"m0:0","role":"user","seq":0,"text":"t"})"), "missing field `hash`"},
      {with_entry(R"({"id":"m0:0","role":"user","seq":0,"text":"t","hash":"h"})"), nullptr},
      {R"({"version":4294967296,"model":"m","source":"hash","entries":[]})", "expected u32"},
      {R"({"version":4294967295,"model":"m","source":"hash","entries":[]})", nullptr},
      {with_entry(R"({"id":"a","role":"r","seq":-1,"text":"t","hash":"h"})"), "invalid value: integer `-1`"},
      {with_entry(R"({"id":"a","role":"r","seq":0,"text":"t","hash":"h","vec":[1,null]})"),
       "invalid type: null, expected f32"},
      {with_entry(R"({"id":"a","role":"r","seq":0,"text":"t","hash":"h","vec":["1"]})"), "expected f32"},
      {R"({"version":1,"model":"m","model":"n","source":"hash","entries":[]})", "duplicate field `model`"},
      {R"({"version":1,"model":"m","entries":[]})", "missing field `source`"},
      {R"({"version":1,"model":"m","source":"hash","entries":{}})", "invalid type: map"},
      {R"({"version":"1","model":"m","source":"hash","entries":[]})", "invalid type: string"},
      {R"({"extra":[1,{"x":2}],"version":1,"model":"m","source":"hash","entries":[]})", nullptr},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = store::parse_index_file(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << " -> " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      // Only a part of the message is compared, so the position the parser adds can change without
      // breaking a case.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

TEST(ContextIndexFile, ReadsMembersAndWritesThemBackInDeclarationOrder) {
  // The members come in reverse order here, and the second entry has no vec. Written back, they
  // take the fixed order, the integer 1 in vec becomes 1.0, and the absent vec becomes an empty
  // array.
  auto r = store::parse_index_file(
      R"({"entries":[{"vec":[1,0.5],"hash":"h","text":"t\n\"q\"","seq":100003,"role":"tool:x","id":"e3:1"},)"
      R"({"id":"m0:0","role":"user","seq":0,"text":"ю","hash":"0"}],"source":"onnx","model":"m","version":0})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->version, 0u);
  EXPECT_EQ(r->entries[0].vec, (std::vector<float>{1.0f, 0.5f}));
  EXPECT_EQ(r->entries[0].seq, 100003u);
  EXPECT_TRUE(r->entries[1].vec.empty());
  EXPECT_EQ(store::index_file_to_text(*r),
            R"({"version":0,"model":"m","source":"onnx","entries":[)"
            R"({"id":"e3:1","role":"tool:x","seq":100003,"text":"t\n\"q\"","hash":"h","vec":[1.0,0.5]},)"
            R"({"id":"m0:0","role":"user","seq":0,"text":"ю","hash":"0","vec":[]}]})");
}

TEST(ContextIndexFile, VectorComponentsUseTheShortestFloatText) {
  // The cases sit on the borders of the format: 1e-6 and 1e12 are written out in full, 1e-7 and
  // 1e13 with an exponent. 16777217 is 2^24 + 1, which a float can't hold, so it is already
  // 16777216 before it is written. The smallest positive float is about 1.4e-45, but 1e-45 is
  // enough to read it back.
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},        {0.5f, "0.5"},          {-0.0f, "-0.0"},           {0.1f, "0.1"},
      {-0.3f, "-0.3"},      {1e-6f, "0.000001"},    {1.5e-6f, "0.0000015"},    {1e-7f, "1e-7"},
      {1.25e-7f, "1.25e-7"}, {1234567.0f, "1234567.0"}, {1e12f, "1000000000000.0"}, {1e13f, "1e13"},
      {3.4028235e38f, "3.4028235e38"}, {16777217.0f, "16777216.0"}, {1e-45f, "1e-45"},
  };
  for (const auto& c : cases) {
    std::string out;
    store::append_f32(out, c.v);
    EXPECT_EQ(out, c.text);
  }

  // Every finite float comes back bit for bit through the file's text.
  std::mt19937 rng(7);
  store::IndexFile f;
  f.entries.push_back({"m0:0", "user", 0, "t", "h", {}});
  // Random bit patterns reach all sizes of exponent, both signs and the subnormals, which evenly
  // spread values would hardly touch. Infinities and NaNs are skipped because they have no number
  // in JSON. The fixed seed gives the same 20000 values on each run.
  while (f.entries[0].vec.size() < 20000) {
    std::uint32_t bits = rng();
    float x;
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x)) f.entries[0].vec.push_back(x);
  }
  auto back = store::parse_index_file(store::index_file_to_text(f));
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->entries[0].vec.size(), f.entries[0].vec.size());
  // Bytes are compared because == on floats takes -0.0 and 0.0 as equal and would miss a lost
  // sign.
  EXPECT_EQ(std::memcmp(back->entries[0].vec.data(), f.entries[0].vec.data(), f.entries[0].vec.size() * sizeof(float)), 0);
}

// JSON has no NaN or infinity, so the writer puts null, which the parser refuses as a component.
// One such value therefore makes the whole file unreadable, not just its entry.
TEST(ContextIndexFile, NonFiniteComponentIsWrittenAsNullAndTheFileNoLongerReads) {
  store::IndexFile f;
  f.source = "hash";
  f.entries.push_back({"m0:0", "user", 0, "t", "h", {std::numeric_limits<float>::quiet_NaN(), 2.0f,
                                                     -std::numeric_limits<float>::infinity()}});
  std::string text = store::index_file_to_text(f);
  EXPECT_NE(text.find(R"("vec":[null,2.0,null])"), std::string::npos) << text;
  EXPECT_FALSE(store::parse_index_file(text));
}

TEST(ContextIndexFile, PlaceIsTheSanitisedIdInTheDataFolder) {
  TempDir t;
  ScopedEnv home("QYX_HOME", t.path().c_str());  // the data folder is t/"data"
  const auto dir = t.path() / "data" / "context_index";
  // Each character outside the kept set becomes one "_", counted by character and not by byte: the
  // three Cyrillic letters take six bytes but give three. A cut-off sequence such as E2 82 counts
  // once, while ED A0 80, an encoded surrogate, counts as three. In the literals, the letter after
  // a hex escape must not be a hex digit, or it would become part of the escape.
  struct Case {
    const char* id;
    const char* file;
  } cases[] = {
      {"7f3c-1a", "7f3c_1a.json"}, {"a-b.c", "a_b_c.json"}, {"чат1", "___1.json"},
      {"x\xffy", "x_y.json"},      {"../..", "_____.json"}, {"a/b\\c", "a_b_c.json"},
      {"x\xE2\x82y", "x_y.json"},  {"\xED\xA0\x80", "___.json"},  // one "_" per ill-formed subpart
  };
  for (const auto& c : cases) EXPECT_EQ(store::context_index_dir(c.id), dir / c.file) << c.id;
}

TEST(ContextIndexFile, WriteReplacesTheFileWholeAndCreatesTheFolder) {
  TempDir t;
  // Neither folder exists yet, so the first write has to create both.
  const auto path = t.path() / "data" / "context_index" / "abc.json";
  store::IndexFile f;
  f.model = std::string(store::kContextIndexModel);
  f.source = std::string(store::kEmbedEngineMarker);
  f.entries.push_back({"m1:0", "assistant", 1, "hello", "af63bd4c8601b7df", {0.25f}});
  ASSERT_TRUE(store::write_index_file(path, f));
  // The second text is shorter than the first. If the file were overwritten in place, the end of
  // the old text would remain and the parser would report trailing characters.
  f.entries.clear();
  ASSERT_TRUE(store::write_index_file(path, f));
  auto back = store::parse_index_file(qyx::testing::read_text(path));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, f);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

// A write off the caller's thread: read back at once as the newest one asked for, on disk after
// the flush, and its writer gone again once nothing is left, so a quiet server keeps no thread.
TEST(ContextIndexFile, AWriteSoonIsSeenAtOnceAndItsWriterEndsWhenDone) {
  // On Linux this folder has one entry for each thread of the process.
  auto tasks = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  TempDir t;
  const auto path = t.path() / "data" / "context_index" / "abc.json";
  std::filesystem::create_directories(t.path() / "data");
  // Counted before the first write, so that threads already running are part of the baseline and
  // the writer is not.
  const std::size_t before = tasks();
  store::IndexFile f;
  f.model = "m";
  f.source = "hash";
  // The second round shows that a writer can start again after the earlier one has ended.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) {
      f.entries.push_back({"m" + std::to_string(i) + ":0", "user", 0, "t", std::to_string(i), {0.5f}});
      // The writes follow each other without a flush, so the writer may be anywhere in its work
      // when the text is read. The read must still give the newest index, here with one more entry
      // each time, and never an older one from disk.
      store::write_index_file_soon(path, f);
      auto seen = store::read_index_text(path);
      ASSERT_TRUE(seen);
      auto parsed = store::parse_index_file(*seen);
      ASSERT_TRUE(parsed) << parsed.error() << " in " << *seen;
      EXPECT_EQ(*parsed, f);
    }
    store::flush_index_writes();
    // Read straight from the file this time, past any text still held in memory.
    EXPECT_EQ(store::parse_index_file(qyx::testing::read_text(path)).value(), f);
    // The flush waits for the data, but the thread may need a moment more to exit. The time limit
    // turns a writer that stays into a failed check instead of a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tasks() > before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(tasks(), before) << "round " << round;
  }
}

// The report route, through a router as the API mounts it.
TEST(ContextIndexRoute, ReportsTheFileOrAnEmptyHashIndex) {
  TempDir t;
  ScopedEnv home("QYX_HOME", t.path().c_str());  // the data folder is t/"data"
  auto s = store::open_chat_store(t / "db");
  ASSERT_TRUE(s) << s.error();
  api::AppState state{*s, nullptr, nullptr};
  net::Router router;
  router.get("/api/chats/{id}/context/index",
             [&](net::Request& r) { return api::handle_get_context_index(state, r); });
  // Requests are handed straight to the router, so matching and handler run without a socket.
  auto get = [&](const std::string& id) {
    return router.handle(net::make_request("GET", "/api/chats/" + id + "/context/index"));
  };

  // The id generator is replaced by a fixed one, which lets the expected bodies be written out in
  // full.
  store::Chat chat = store::create_chat(**s, "t", "", [] { return std::string("7f3c-1a"); }).value();
  auto r = get(chat.id);
  ASSERT_EQ(r.status, 200) << r.body;
  // No index has been written yet, and the report still says ok, with zero entries, an empty model
  // and "hash" as the source.
  EXPECT_EQ(r.body, R"({"chat":"7f3c-1a","engine":"vandrel-embed/onnx-in-process","entries":0,"model":"","note":"","ok":true,"source":"hash"})");

  store::IndexFile f{1, "mdl", std::string(store::kEmbedEngineMarker), {{"m0:0", "user", 0, "a", "1", {}}, {"m1:0", "user", 1, "b", "2", {}}}};
  ASSERT_TRUE(store::write_index_file(store::context_index_dir(chat.id), f));
  r = get(chat.id);
  EXPECT_EQ(r.body, R"({"chat":"7f3c-1a","engine":"vandrel-embed/onnx-in-process","entries":2,"model":"mdl","note":"","ok":true,"source":"vandrel-embed/onnx-in-process"})");

  // Same entries, other source: the reported source comes from the file, while the engine field of
  // the two full bodies above is the same with and without one.
  f.source = "hash";
  ASSERT_TRUE(store::write_index_file(store::context_index_dir(chat.id), f));
  EXPECT_NE(get(chat.id).body.find(R"("entries":2,"model":"mdl","note":"","ok":true,"source":"hash")"), std::string::npos);

  // A file that can't be parsed gives the same values as no file; the parse error does not reach
  // the client.
  qyx::testing::write_text(store::context_index_dir(chat.id), "{broken");
  EXPECT_NE(get(chat.id).body.find(R"("entries":0,"model":"","note":"","ok":true,"source":"hash")"), std::string::npos);

  // An id that names no chat, one with an encoded slash in front of a real id, and one in encoded
  // UTF-8. The encoded slash keeps the second within one segment of the path, and it must not lead
  // to the existing chat.
  for (const char* id : {"nope", "..%2F7f3c-1a", "%D1%8F"}) {
    r = get(id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, "chat not found");
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
}
