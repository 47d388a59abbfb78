// The fast JSON check against the system's JSON reader, on a table of hard cases and on many
// damaged copies of trace lines.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/core/json_read.hpp"
#include "ops/json_check.hpp"

namespace qyx::testing {
namespace {

bool parses(std::string_view text) { return core::parse_json(text, 1 << 20).has_value(); }

TEST(JsonCheck, HardCases) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", true}, {" [ ] ", true}, {"\t{\"a\":[1,{\"b\":null}]}\r", true}, {"", false}, {" ", false},
      {"{", false}, {"[1,]", false}, {"{\"a\":1,}", false}, {"{,}", false}, {"[1 2]", false}, {"{\"a\" 1}", false},
      {"{1:2}", false}, {"}", false}, {"[]]", false}, {"{} {}", false}, {"truex", false}, {"tru", false},
      {"null", true}, {"false", true}, {"\"x\"", true}, {"0", true}, {"-0", true}, {"01", false}, {"-", false},
      {"1.", false}, {".5", false}, {"1.5e", false}, {"1e+9", true}, {"1E-9", true}, {"+1", false},
      {"1e999", false}, {"-1e999", false}, {"123456789012345678901234567890", true}, {std::string(400, '9'), false},
      {"\"\\u0000\"", true}, {"\"\\uD83D\\uDE00\"", true}, {"\"\\uD83D\"", false}, {"\"\\uDE00\"", false},
      {"\"\\uD83Dx\"", false}, {"\"\\uD83D\\u0041\"", false}, {"\"\\u12G4\"", false}, {"\"\\x\"", false},
      {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", true}, {"\"a\tb\"", false}, {"\"\x7f\"", true}, {"\"я😀\"", true},
      {"\"\xff\"", false}, {"\"\xc0\xaf\"", false}, {"\"\xe0\x80\xaf\"", false}, {"\"\xed\xa0\x80\"", false},
      {"\"\xf4\x90\x80\x80\"", false}, {"\"\xe2\x82\"", false}, {"\"abc", false}, {"\xef\xbb\xbf{}", false},
      {"{\"a\":1}\n", true}, {std::string(100, '[') + std::string(100, ']'), true},
      {std::string(100, '[') + std::string(99, ']'), false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ops::is_json_value(text), want) << text;
    EXPECT_EQ(parses(text), want) << "reader: " << text;
  }
  // Deep nesting of both kinds past the first 64 levels.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += i % 2 ? "[" : "{\"k\":";
  std::string tail;
  for (int i = 199; i >= 0; --i) tail += i % 2 ? "]" : "}";
  EXPECT_TRUE(ops::is_json_value(deep + "1" + tail));
  EXPECT_FALSE(ops::is_json_value(deep + "1" + tail.substr(1)));
  std::string swapped = tail;
  std::swap(swapped[0], swapped[1]);
  EXPECT_FALSE(ops::is_json_value(deep + "1" + swapped));
}

TEST(JsonCheck, AgreesWithTheReaderOnDamagedLines) {
  const std::vector<std::string> seeds = {
      R"({"kind":"tool_result","name":"read_file","arguments":"{\"path\":\"src/f.rs\"}","ok":false,"elapsed_ms":40,"result":"Таймаут \u0434 😀","ts":"2026-01-01T00:00:02+00:00"})",
      R"({"kind":"llm_response","round":2,"content_chars":0,"reasoning_chars":1.5e3,"tool_calls":["a","b"],"usage":{"prompt_tokens":-12,"x":[true,false,null,{}]}})",
      R"([[1,2,[3,{"a":[],"b":{}}]],"\"\\\/\b\f\n\r\t",-0.25E+2])",
  };
  const std::string alphabet = "{}[]\":,\\u0123456789.eE+-tfnrlsa \t\r\n\x7f\xc3\xa9\xed\xa0\xf0\x9f\xff";
  std::mt19937 rng(20261217);
  int disagreements = 0;
  int valid = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string s = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: s[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    valid += parses(s) ? 1 : 0;
    if (ops::is_json_value(s) != parses(s)) {
      if (++disagreements <= 5) ADD_FAILURE() << "check " << ops::is_json_value(s) << ", reader " << parses(s) << ": " << s;
    }
  }
  EXPECT_EQ(disagreements, 0);
  EXPECT_GT(valid, 3000) << "the damaged copies should still hold many valid lines";
}

}  // namespace
}  // namespace qyx::testing
