// The small server-side tools through the executor, so the frame's argument normalisation
// is part of what is checked: calculator, base64_text, hash_text, url_encode, json_query,
// timestamp and uuid.
#include <set>

#include "common/core/base64.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tools/utility_tools.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;
using testing::ToolExec;

// Sends calls for the small tools through the executor and compares whole answers or exact error
// texts. The calculator and the text tools are table driven: each row goes through ToolExec's
// call, which dumps the arguments to JSON text first, and a row whose expected value is a string
// stands for a failure. Time and uuid answers change from run to run, so they are checked by their
// form and by how their fields agree, with one fixed time point passed straight to timestamp_json.
TEST_F(ToolExec, CalculatorTable) {
  // Power groups to the right, so 2^3^2 is 2^9 = 512, and a leading minus binds tighter than
  // power, so -2^2 is 4. The remainder takes the sign of the left side. Blanks, Unicode ones
  // included, are dropped before parsing, which turns "1 2" into 12. 0^-1 has no finite value and
  // is answered as null, while division by zero, also by -0, is an error.
  struct Case {
    const char* expression;
    json result;  // a failure text when a string
  } cases[] = {
      {"2+3*4", 14.0},
      {"(2+3)*4", 20.0},
      {"2^3^2", 512.0},
      {"-2^2", 4.0},
      {"2^-1", 0.5},
      {"7%3", 1.0},
      {"-7%3", -1.0},
      {"10/4", 2.5},
      {"1 2", 12.0},
      {"++3", 3.0},
      {"--3", 3.0},
      {"\u00a02 +\t3\u3000", 5.0},
      {"0^-1", nullptr},
      {"1 / 0", "деление на ноль"},
      {"1/(2-2)", "деление на ноль"},
      {"5%0", "деление на ноль"},
      {"1/-0", "деление на ноль"},
      {"2*(3+4", "не удалось вычислить выражение"},
      {"sqrt(4)", "не удалось вычислить выражение"},
      {"1e3", "не удалось вычислить выражение"},
      {"1.2.3", "не удалось вычислить выражение"},
      {"2+", "не удалось вычислить выражение"},
      {".", "не удалось вычислить выражение"},
      {"   ", "calculator: пустое выражение"},
  };
  for (const auto& c : cases) {
    auto r = call("calculator", {{"expression", c.expression}});
    if (c.result.is_string()) {
      ASSERT_FALSE(r) << c.expression;
      EXPECT_EQ(r.error(), c.result.get<std::string>()) << c.expression;
    } else {
      ASSERT_TRUE(r) << c.expression << ": " << r.error();
      EXPECT_EQ(*r, (json{{"result", c.result}})) << c.expression;
    }
  }
  // Floating answers keep their fraction on the wire; a number argument is no expression.
  EXPECT_EQ(call("calculator", {{"expression", "2+3*4"}})->dump(), R"({"result":14.0})");
  EXPECT_EQ(call("calculator", {{"expression", 5}}).error(), "calculator: пустое выражение");
  // Deep nesting is refused, not a stack overflow.
  EXPECT_EQ(call("calculator", {{"expression", std::string(100000, '(') + "1"}}).error(), "не удалось вычислить выражение");
  // Signs may be stacked, as "--3" shows, so a long run of them has to meet a depth limit just as
  // brackets do.
  EXPECT_EQ(call("calculator", {{"expression", std::string(100000, '-') + "1"}}).error(), "не удалось вычислить выражение");
}

// decode is on for true and for the text "true", but not for 1, so that row encodes "YWJj" once
// more. Decoded bytes must be valid UTF-8, since the answer travels as JSON text. Hash names match
// in any letter case and are answered as the call wrote them, with sha256 filled in when the name
// is absent; the unknown-name error shows the lower-cased form.
TEST_F(ToolExec, UtilityTable) {
  // For json_query a pointer may lack its leading slash, and a blank or absent one means the whole
  // document. ~1 stands for a slash and ~0 for a tilde inside a key. Array indexes take plain
  // digits only, so "/01" and "/+1" are not found rather than read as 1.
  struct Case {
    const char* tool;
    json args;
    json answer;  // a failure text when a string
  } cases[] = {
      {"base64_text", {{"text", "abc"}}, {{"result", "YWJj"}}},
      {"base64_text", {{"text", " YWJj "}, {"decode", true}}, {{"result", "abc"}}},
      {"base64_text", {{"text", "YWJj"}, {"decode", "true"}}, {{"result", "abc"}}},
      {"base64_text", {{"text", "YWJj"}, {"decode", 1}}, {{"result", "WVdKag=="}}},
      {"base64_text", {{"text", "YWJ"}, {"decode", true}}, "base64: Invalid padding"},
      {"base64_text", {{"text", core::base64_encode("\xff\xfe")}, {"decode", true}}, "base64: не UTF-8"},
      // The model's text is hashed and encoded as written, never as the JSON it looks like.
      {"base64_text", {{"text", "true"}}, {{"result", "dHJ1ZQ=="}}},
      {"hash_text", {{"algo", "SHA256"}, {"text", "abc"}},
       {{"algo", "SHA256"}, {"hash", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}},
      {"hash_text", {{"algo", ""}, {"text", ""}},
       {{"algo", ""}, {"hash", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}},
      {"hash_text", {{"text", "true"}},
       {{"algo", "sha256"}, {"hash", "b5bea41b6c623f7c09f1bf24dcae58ebab3c0cdd90ad966bc43a45b44867e12b"}}},
      {"hash_text", {{"algo", "md5"}, {"text", "abc"}}, {{"algo", "md5"}, {"hash", "900150983cd24fb0d6963f7d28e17f72"}}},
      {"hash_text", {{"algo", "SHA3"}}, "неизвестный алгоритм: sha3"},
      {"url_encode", {{"text", "a b/ж"}}, {{"result", "a%20b%2F%D0%B6"}}},
      {"url_encode", {{"text", "A-z.0_9~"}}, {{"result", "A-z.0_9~"}}},
      {"json_query", {{"json", R"({"a":[5]})"}, {"pointer", "a/0"}}, {{"result", 5}}},
      {"json_query", {{"json", R"({"a":[5]})"}, {"pointer", "/x"}}, "путь не найден: /x"},
      {"json_query", {{"json", "[1]"}, {"pointer", "0"}}, {{"result", 1}}},
      {"json_query", {{"json", "[1,2]"}, {"pointer", "/01"}}, "путь не найден: /01"},
      {"json_query", {{"json", "[1,2]"}, {"pointer", "/+1"}}, "путь не найден: /+1"},
      {"json_query", {{"json", "[1,2]"}, {"pointer", "/2"}}, "путь не найден: /2"},
      {"json_query", {{"json", R"({"a/b":{"~":true}})"}, {"pointer", "/a~1b/~0"}}, {{"result", true}}},
      {"json_query", {{"json", "42"}, {"pointer", "  "}}, {{"result", 42}}},
      {"json_query", {{"json", R"("word")"}}, {{"result", "word"}}},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    // A string can mark failure without clashing with a real answer, because the successful
    // answers in this table are objects, even when the result inside is a text.
    if (c.answer.is_string()) {
      ASSERT_FALSE(r) << c.tool << " " << c.args;
      EXPECT_EQ(r.error(), c.answer.get<std::string>()) << c.args;
    } else {
      ASSERT_TRUE(r) << c.tool << " " << c.args << ": " << r.error();
      EXPECT_EQ(*r, c.answer) << c.tool << " " << c.args;
    }
  }
  // The parser's own message follows "json: ", for bad and for missing documents alike.
  for (const json& args : {json{{"json", "{bad"}}, json::object(), json{{"json", json{{"a", 1}}}}}) {
    auto r = call("json_query", args);
    ASSERT_FALSE(r) << args;
    // "json: " is 6 characters long, so a size above 6 means that some parser message follows it.
    EXPECT_TRUE(r.error().starts_with("json: ") && r.error().size() > 6) << r.error();
  }
}

TEST_F(ToolExec, TimestampAndUuid) {
  auto t = call("timestamp", json::object());
  ASSERT_TRUE(t);
  const auto unix_s = (*t)["unix"].get<std::int64_t>();
  const auto ms = (*t)["ms"].get<std::int64_t>();
  // Seconds have to be the milliseconds cut down to whole seconds. Two separate clock readings
  // could fall on either side of a second and break this.
  EXPECT_EQ(ms / 1000, unix_s);
  const std::string iso = (*t)["iso"];
  EXPECT_TRUE(iso.ends_with("+00:00")) << iso;

  // One reading gives all three.
  const std::chrono::system_clock::time_point at{std::chrono::milliseconds(1700000000123)};
  // 1700000000123 ms splits into 1700000000 s and 123 ms, and the fraction is kept in the iso
  // text.
  EXPECT_EQ(timestamp_json(at),
            (json{{"iso", "2023-11-14T22:13:20.123+00:00"}, {"ms", 1700000000123}, {"unix", 1700000000}}));

  auto is_v4 = [](const std::string& s) {
    // The length is checked first because the two index reads after it need a full string.
    // Position 14 holds the version digit 4 and position 19 the variant, one of 8, 9, a or b.
    if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison rejects both a dash in the wrong place and another character where a dash
      // belongs.
      if (dash != (s[i] == '-')) return false;
      if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto u = call("uuid", json::object());
    ASSERT_TRUE(u);
    const std::string s = (*u)["uuid"];
    EXPECT_TRUE(is_v4(s)) << s;
    seen.insert(s);
  }
  // A set drops duplicates, so 20 entries mean that no two calls gave the same id.
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace qyx::tools
