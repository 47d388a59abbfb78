#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tool_result_truncate.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/record_reader.hpp"
#include "server/tests/agent/json_text_gen.hpp"

using namespace qyx;
using namespace qyx::agent;
using nlohmann::json;

namespace {

std::string rep(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// n characters, one in three Cyrillic (two bytes), the others cycling through the alphabet.
std::vector<std::string> mixed_chars(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(i % 3 == 0 ? "ж" : std::string(1, static_cast<char>('a' + i % 26)));
  return out;
}

std::string join(const std::vector<std::string>& v, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += v[i];
  return out;
}

// The shrunk value read in one pass, or nothing when the text is not JSON.
std::optional<json> read_shrunk(const std::string& text, int depth) {
  core::TextReader r(text);
  json out;
  if (!read_shrunk_json(r, depth, &out) || !r.end()) return std::nullopt;
  return out;
}

std::optional<json> parse_and_shrink(const std::string& text, int depth) {
  auto v = core::parse_json(text);
  if (!v) return std::nullopt;
  shrink_json(*v, depth);
  return *v;
}

}  // namespace

TEST(ToolResultTruncate, CharacterHelpersNeverSplitACharacter) {
  const std::string s = "aжb€c";  // 1, 2, 1, 3 and 1 bytes
  EXPECT_EQ(core::utf8_length(s), 5u);
  EXPECT_EQ(core::utf8_prefix(s, 2), "aж");
  EXPECT_EQ(core::utf8_prefix(s, 9), s);
  EXPECT_EQ(core::utf8_prefix(s, 0), "");
  EXPECT_EQ(core::utf8_suffix(s, 2), "€c");
  EXPECT_EQ(core::utf8_suffix(s, 0), "");
  EXPECT_EQ(core::utf8_suffix(s, 9), s);
}

TEST(ToolResultTruncate, TextWithinCapIsUnchanged) {
  EXPECT_EQ(truncate_tool_result(rep("x", 100), 2000), rep("x", 100));
  // The cap counts characters: 2000 Cyrillic letters are 4000 bytes and still fit.
  EXPECT_EQ(truncate_tool_result(rep("я", 2000), 2000), rep("я", 2000));
  EXPECT_EQ(truncate_tool_result("[1,2,3]", 2000), "[1,2,3]");
}

TEST(ToolResultTruncate, PlainTextKeepsHeadAndTail) {
  auto chars = mixed_chars(10000);
  const std::string text = join(chars, 0, chars.size());
  EXPECT_EQ(truncate_tool_result(text, 2000),
            join(chars, 0, 1400) + "\n…[обрезано 8100 симв]…\n" + join(chars, 9500, 10000));

  // One character over the cap; and text that only looks like JSON takes the same branch.
  auto short_chars = mixed_chars(2001);
  EXPECT_EQ(truncate_tool_result(join(short_chars, 0, 2001), 2000),
            join(short_chars, 0, 1400) + "\n…[обрезано 101 симв]…\n" + join(short_chars, 1501, 2001));
  const std::string broken = "[1," + rep("ж", 3000);
  EXPECT_EQ(truncate_tool_result(broken, 2000),
            "[1," + rep("ж", 1397) + "\n…[обрезано 1103 симв]…\n" + rep("ж", 500));
}

TEST(ToolResultTruncate, TopLevelArrayBecomesItemsObject) {
  json small = json::array();
  for (int i = 0; i < 100; ++i) small.push_back({{"id", i}, {"name", "item-" + std::to_string(i)}});
  const std::string text = core::json_compact(small);
  ASSERT_GT(text.size(), 2000u);
  // The first 30 elements become "items"; shrinking that 30-element array at depth 1 then keeps
  // 20 and marks the cut with the 30 it had.
  json items = json::array();
  for (int i = 0; i < 20; ++i) items.push_back(small[i]);
  items.push_back({{"_truncated", true}, {"total", 30}});
  EXPECT_EQ(truncate_tool_result(text, 2000),
            core::json_compact(json{{"items", items}, {"total", 100}, {"truncated", true}}));

  // Still over the cap after shrinking: the preview of the text as it came.
  json big = json::array();
  for (int i = 0; i < 100; ++i) big.push_back({{"id", i}, {"pad", rep("щ", 150)}});
  const std::string big_text = core::json_compact(big);
  const std::size_t n = core::utf8_length(big_text);
  EXPECT_EQ(truncate_tool_result(big_text, 2000),
            core::json_compact(json{{"original_chars", n}, {"preview", std::string(core::utf8_prefix(big_text, 1500))},
                                    {"truncated", true}}));
}

TEST(ToolResultTruncate, LongStringsAreCutWithTheirRemovedCount) {
  const std::string text = core::json_compact(json{{"s", rep("я", 5000)}});
  EXPECT_EQ(truncate_tool_result(text, 2000), core::json_compact(json{{"s", rep("я", 800) + "…[+4200]"}}));
  // A top-level string is shrunk too.
  EXPECT_EQ(truncate_tool_result(core::json_compact(json(rep("x", 3000))), 2000),
            core::json_compact(json(rep("x", 800) + "…[+2200]")));
}

TEST(ToolResultTruncate, ShrinkMarkers) {
  auto keys = [](int n) {
    json o = json::object();
    for (int i = 0; i < n; ++i) o["k" + std::to_string(100 + i)] = i;
    return o;
  };
  auto nested = [](int levels) {
    json v = 1;
    for (int i = 0; i < levels; ++i) v = json::array({v});
    return v;
  };
  json arr21 = json::array(), arr20 = json::array(), arr20_marked = json::array();
  for (int i = 0; i < 21; ++i) arr21.push_back(i);
  for (int i = 0; i < 20; ++i) arr20.push_back(i);
  arr20_marked = arr20;
  arr20_marked.push_back({{"_truncated", true}, {"total", 21}});
  json obj31_cut = keys(30);
  obj31_cut["_truncated"] = true;
  obj31_cut["_total_keys"] = 31;
  // The string replaces whatever sits at depth 7: the number inside seven arrays, the eighth array.
  json deep_cut = "…[глубина]";
  for (int i = 0; i < 7; ++i) deep_cut = json::array({deep_cut});
  // An array cut at depth 5 has its marker at depth 6, whose members sit at depth 7.
  json at5 = arr21, at5_cut = arr20;
  at5_cut.push_back({{"_truncated", "…[глубина]"}, {"total", "…[глубина]"}});
  for (int i = 0; i < 5; ++i) {
    at5 = json::array({at5});
    at5_cut = json::array({at5_cut});
  }
  // An object cut at depth 6: all its values, the markers too, sit at depth 7.
  json at6 = keys(31), at6_cut = keys(30);
  for (auto& v : at6_cut) v = "…[глубина]";
  at6_cut["_truncated"] = "…[глубина]";
  at6_cut["_total_keys"] = "…[глубина]";
  for (int i = 0; i < 6; ++i) {
    at6 = json::array({at6});
    at6_cut = json::array({at6_cut});
  }

  struct Case {
    const char* name;
    json in, out;
  } cases[] = {
      {"array of 20", arr20, arr20},
      {"array of 21", arr21, arr20_marked},
      {"object of 30", keys(30), keys(30)},
      {"object of 31", keys(31), obj31_cut},
      {"string of 800", rep("ё", 800), rep("ё", 800)},
      {"string of 801", rep("ё", 801), rep("ё", 800) + "…[+1]"},
      {"six levels", nested(6), nested(6)},
      {"seven levels", nested(7), deep_cut},
      {"eight levels", nested(8), deep_cut},
      {"array marker at depth 6", at5, at5_cut},
      {"object markers at depth 7", at6, at6_cut},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json v = c.in;
    shrink_json(v, 0);
    EXPECT_EQ(v, c.out);
    EXPECT_EQ(read_shrunk(core::json_compact(c.in), 0), c.out);
  }
}

// The one-pass reader must accept exactly what core::parse_json accepts and leave exactly what
// shrink_json leaves: random documents, broken copies of them, and hand-made edge texts.
TEST(ToolResultTruncate, OnePassReaderMatchesParseThenShrink) {
  qyx::testing::JsonTextGen gen(20240607);
  std::mt19937 rng(7);
  int json_docs = 0, broken_docs = 0;
  for (int i = 0; i < 600; ++i) {
    const std::string doc = gen.document();
    for (int depth : {0, 3}) {
      auto want = parse_and_shrink(doc, depth);
      ASSERT_TRUE(want.has_value()) << doc;
      ASSERT_EQ(read_shrunk(doc, depth), want) << doc;
    }
    ++json_docs;
    // A cut copy, and one with a byte changed.
    std::string cut = doc.substr(0, std::uniform_int_distribution<std::size_t>(0, doc.size())(rng));
    std::string changed = doc;
    changed[std::uniform_int_distribution<std::size_t>(0, doc.size() - 1)(rng)] = "{}[]\",:\\\x01\xff"[i % 10];
    for (const std::string& bad : {cut, changed}) {
      auto want = parse_and_shrink(bad, 0);
      ASSERT_EQ(read_shrunk(bad, 0), want) << bad;
      broken_docs += want.has_value() ? 0 : 1;
    }
  }
  EXPECT_GT(broken_docs, 300);  // the mutations really do break most copies

  std::string repeated = "{";
  for (int i = 0; i < 40; ++i) repeated += "\"k" + std::to_string(10 + i) + "\":" + std::to_string(i) + ",";
  repeated += "\"k15\":\"new\",\"k45\":\"evicted\",\"k09\":[1]}";
  const std::string edge[] = {
      repeated,
      rep("[", 127) + rep("]", 127),
      rep("[", 128) + rep("]", 128),
      "{\"a\":\"\xff\"}",
      "[\"\\ud800\"]",
      "[1,]",
      "[01]",
      "{\"a\":1}x",
      "  7  ",
      "1e400",
      "",
  };
  for (const std::string& t : edge) {
    SCOPED_TRACE(t.substr(0, 60));
    EXPECT_EQ(read_shrunk(t, 0), parse_and_shrink(t, 0));
  }
}

TEST(ToolResultTruncate, TopLevelArraysOfEveryLength) {
  for (int n : {0, 1, 20, 21, 29, 30, 31, 500}) {
    SCOPED_TRACE(n);
    json a = json::array();
    for (int i = 0; i < n; ++i) a.push_back(rep("w", 40));
    const std::string text = core::json_compact(a) + rep(" ", 2000);  // always over the cap
    json items = json::array();
    for (int i = 0; i < std::min(n, 30); ++i) items.push_back(a[i]);
    json want = {{"items", items}, {"total", n}, {"truncated", true}};
    shrink_json(want, 0);
    EXPECT_EQ(truncate_tool_result(text, 2000), core::json_compact(want));
  }
}
