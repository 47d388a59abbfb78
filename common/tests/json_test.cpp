// The JSON writer, parse_json and the record framework: byte layout, error texts and positions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/record_reader.hpp"

using namespace qyx::core;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------- writer

TEST(JsonWrite, DoublesUseTheShortestRoundTripLayout) {
  // Plain digits reach down to 0.00001 and up to 1e15; 1e-6 and 1e16 already take the exponent
  // form. Whole numbers in plain digits keep a .0, so they read back as doubles. 9007199254740993
  // is 2^53 + 1, which a double cannot hold: the literal itself rounds to 9007199254740992 before
  // format_f64 sees it.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.7, "0.7"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {1.2345e300, "1.2345e300"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
  // Neither text is a JSON token, so inside a document a NaN has to become null, as
  // CompactAndPrettyLayouts checks.
  EXPECT_EQ(format_f64(std::nan("")), "NaN");
  EXPECT_EQ(format_f64(-INFINITY), "-inf");
}

TEST(JsonWrite, StringsEscapeOnlyQuotesBackslashesAndControls) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  EXPECT_EQ(json_compact(json(all)),
            R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
            R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")");
  // The slash, DEL, U+00E9 and U+2028 pass through unescaped, though DEL is a control character
  // and U+2028 a line separator.
  EXPECT_EQ(json_compact(json("a\"b\\c/\x7f\u00e9\u2028")), "\"a\\\"b\\\\c/\x7f\u00e9\u2028\"");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  // How many replacements appear depends on how far a sequence could still have been valid. E2 82
  // begins a real three-byte character, so the pair gives one; ED cannot be followed by A0, so ED,
  // A0 and 80 give three.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xff\xc3", r + r},                        // a byte that starts nothing; a cut-off character
      {"a\xe2\x82z", "a" + r + "z"},               // one U+FFFD for the longest invalid prefix
      {"\xed\xa0\x80", r + r + r},                 // a surrogate: every byte on its own
      {"\xc0\xaf \xf4\x90\x80\x80", r + r + " " + r + r + r + r},  // overlong form, above U+10FFFF
      {"ok \xf0\x9f\x98\x80 \xd0\xb6", "ok \xf0\x9f\x98\x80 \xd0\xb6"},    // well-formed text stays
      {"abcdefgh\x80ijklmnop\"\xfe", "abcdefgh" + r + "ijklmnop\\\"" + r},  // inside the 8-byte skip
  };
  for (const auto& c : cases) {
    std::string out;
    // Appends to what is there and adds the surrounding quotes itself.
    append_json_string(out, c.in);
    EXPECT_EQ(out, "\"" + c.want + "\"") << c.in;
  }
  // Keys too; nlohmann's own dump refuses such text, and a reader gets the repaired text back.
  json v = {{std::string("k\xff"), std::string("v\xc3")}};
  auto text = json_compact(v);
  // With exceptions off, a failed parse returns a discarded value, which the test can report along
  // with the text.
  auto back = json::parse(text, nullptr, false);
  ASSERT_FALSE(back.is_discarded()) << text;
  EXPECT_EQ(back, (json{{"k" + r, "v" + r}}));
  EXPECT_FALSE(json::parse(json_pretty(json::array({std::string("\x80")})), nullptr, false).is_discarded());
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
  // json keeps its keys sorted, so b, a, n come out as a, b, n. The largest 64-bit unsigned value
  // must not pass through a double, which would round it to 2^64.
  json v = {{"b", json::array()}, {"a", {{"x", 1}, {"e", json::object()}}}, {"n", {-1, 18446744073709551615ull, 2.0, nullptr, true}}};
  EXPECT_EQ(json_compact(v), R"({"a":{"e":{},"x":1},"b":[],"n":[-1,18446744073709551615,2.0,null,true]})");
  EXPECT_EQ(json_pretty(v),
            "{\n"
            "  \"a\": {\n"
            "    \"e\": {},\n"
            "    \"x\": 1\n"
            "  },\n"
            "  \"b\": [],\n"
            "  \"n\": [\n"
            "    -1,\n"
            "    18446744073709551615,\n"
            "    2.0,\n"
            "    null,\n"
            "    true\n"
            "  ]\n"
            "}");
  // Empty containers stay closed on one line, at the top as well as nested, and no newline follows
  // the document.
  EXPECT_EQ(json_pretty(json::array()), "[]");
  EXPECT_EQ(json_pretty(json("s")), "\"s\"");
  // Records keep their field order through ordered_json.
  ordered_json o;
  // Insertion order puts z before a, where json would sort them.
  o["z"] = 1;
  o["a"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json_compact(o), R"({"z":1,"a":null})");
}

// ---------------------------------------------------------------- parse_json

TEST(ParseJson, ErrorTextsAndPositions) {
  using K = JsonError::Kind;
  // Columns count bytes from 1 and start again on each line. In [1 2] the 2 is blamed, which is
  // byte 4. At the end of input the column is the number of bytes read on that line, so empty text
  // gives 0. In nan the first n starts null and the a breaks it, hence column 2. The 0xFF inside a
  // string is reported only at the closing quote, column 4.
  struct Case {
    const char* text;
    const char* error;
    K kind;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", K::Eof},
      {"   ", "EOF while parsing a value at line 1 column 3", K::Eof},
      {"[1,2", "EOF while parsing a list at line 1 column 4", K::Eof},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6", K::Eof},
      {"\"abc", "EOF while parsing a string at line 1 column 4", K::Eof},
      {"1.", "EOF while parsing a value at line 1 column 2", K::Eof},
      {"-", "EOF while parsing a value at line 1 column 1", K::Eof},
      {"nul", "EOF while parsing a value at line 1 column 3", K::Eof},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", K::Syntax},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8", K::Syntax},
      {"{\"a\" 1}", "expected `:` at line 1 column 6", K::Syntax},
      {"{1:2}", "key must be a string at line 1 column 2", K::Syntax},
      {"[1,]", "trailing comma at line 1 column 4", K::Syntax},
      {"[1,\n2,\n]", "trailing comma at line 3 column 1", K::Syntax},
      {"{\"a\":1,}", "trailing comma at line 1 column 8", K::Syntax},
      {"nan", "expected ident at line 1 column 2", K::Syntax},
      {"x", "expected value at line 1 column 1", K::Syntax},
      {"01", "invalid number at line 1 column 2", K::Syntax},
      {"1e400", "number out of range at line 1 column 5", K::Syntax},
      {"\"\\q\"", "invalid escape at line 1 column 3", K::Syntax},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7", K::Syntax},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8", K::Syntax},
      {"\"a\x01" "b\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", K::Syntax},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 4", K::Syntax},
      {"[1]x", "trailing characters at line 1 column 4", K::Syntax},
      {"[1]\n\n  x", "trailing characters at line 3 column 3", K::Syntax},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
    // The kind tells input that stopped too early from input that more bytes could not repair.
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

TEST(ParseJson, ValuesNumbersAndRepeatedKeys) {
  // The second a replaces the first, so -0 is gone from the result. The surrogate pair d83d de00
  // joins into U+1F600, and the escaped slash becomes a plain one.
  auto v = parse_json(" {\"b\":[1,{\"c\":null}],\"a\":-0,\"a\":\"\\u00e9\\ud83d\\ude00\\/\"} ");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(json_compact(*v), "{\"a\":\"\u00e9\U0001F600/\",\"b\":[1,{\"c\":null}]}");

  // 18446744073709551615 is 2^64 - 1 and stays an unsigned integer; one more no longer fits and
  // becomes a double. -9223372036854775808 is -2^63, the lowest signed value. -0 has to be a
  // double because an integer cannot keep the sign. 1e-400 underflows to 0.0, while 1e400 is an
  // error in ErrorTextsAndPositions.
  auto n = parse_json("[-0,0.5,1E2,-12,18446744073709551615,18446744073709551616,-9223372036854775808,1e-400]");
  ASSERT_TRUE(n);
  EXPECT_EQ(json_compact(*n), "[-0.0,0.5,100.0,-12,18446744073709551615,1.8446744073709552e19,-9223372036854775808,0.0]");
  EXPECT_TRUE((*n)[4].is_number_unsigned());
  EXPECT_TRUE((*n)[6].is_number_integer());
  EXPECT_TRUE((*n)[5].is_number_float());
}

TEST(ParseJson, RecursionLimitCountsEveryOpenedLevel) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The limit is the first depth refused: 128 by default, so 127 levels pass and the 128th bracket
  // fails at column 128. A limit of 10 likewise lets 9 through.
  EXPECT_TRUE(parse_json(nested(127)));
  auto r = parse_json(nested(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(parse_json(nested(9), 10));
  EXPECT_FALSE(parse_json(nested(10), 10));
}

// ---------------------------------------------------------------- records

struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  json extra;
  // Read from input but left out when writing, through the read_only mark in the field table.
  std::string hidden;
  // True by default, so a missing field can be told from one that was zeroed.
  bool on = true;
};

// The order here counts three times: for the elements of the array form, for the members of
// written text, and for which absent field is reported first. Moving or adding an entry changes
// the expected texts, including "7 elements".
constexpr FieldOps kSampleFields[] = {
    required<&Sample::name>("name"),
    required<&Sample::count>("count"),
    field<&Sample::note>("note"),
    field<&Sample::tags>("tags"),
    field<&Sample::extra>("extra"),
    read_only(field<&Sample::hidden>("hidden")),
    field<&Sample::on>("on"),
};

struct Strict {
  std::string a;
};
constexpr FieldOps kStrictFields[] = {required<&Strict::a>("a")};

}  // namespace

// An explicit specialization must stand in a namespace that encloses the template, so the unnamed
// namespace is closed before it and reopened afterwards.
template <>
struct qyx::core::RecordTraits<Sample> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"Sample", kSampleFields};
    return s;
  }
};

template <>
struct qyx::core::RecordTraits<Strict> {
  static const RecordSpec& spec() {
    // The false turns off the array form, so ["a"] is refused.
    static constexpr RecordSpec s{"Strict", kStrictFields, false};
    return s;
  }
};

namespace {
// tags exists both here and in Sample, so skipping it by name shows whether the skip reaches into
// the nested record.
struct Outer {
  std::vector<std::string> tags;
  Sample inner;
};
// Sample's traits are specialized above because C++ wants a specialization declared before the
// first use that would instantiate it.
constexpr FieldOps kOuterFields[] = {field<&Outer::tags>("tags"), required<&Outer::inner>("inner")};
}  // namespace

template <>
struct qyx::core::RecordTraits<Outer> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"Outer", kOuterFields};
    return s;
  }
};

namespace {

// Reads straight from text, so errors carry positions; success becomes "ok" to fit the same
// tables.
std::string text_error(std::string_view text) {
  auto r = read_json_text<Sample>(text);
  return r ? "ok" : r.error().text;
}

// Parses to a tree first and reads the record from that, so no positions are left and repeated
// keys have already merged. A parse failure gets a prefix of its own, which keeps it from matching
// an expected record error.
std::string value_error(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return "bad test input: " + v.error().text;
  auto r = read_json_value<Sample>(*v);
  return r ? "ok" : r.error().text;
}

TEST(Record, ReadsObjectsInAnyOrderWithDefaultsAndUnknownKeys) {
  // zz is unknown, so its whole nested value is passed over, escaped NUL included. note is given
  // as null, while extra and on are absent and keep their defaults.
  auto r = read_json_text<Sample>(
      R"( {"zz":{"a":[1,{"b":[]}],"c":"\u0000"},"count":7,"tags":["x","y"],"name":"n","note":null,"hidden":"h"} )");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 7u);
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(r->extra.is_null());
  EXPECT_EQ(r->hidden, "h");
  EXPECT_TRUE(r->on);
  // Fields in order, the read-only one left out.
  EXPECT_EQ(write_json_text(*r, false), R"({"name":"n","count":7,"note":null,"tags":["x","y"],"extra":null,"on":true})");
  // json sorts the keys here, unlike the text writer above, and hidden is dropped on this path
  // too.
  EXPECT_EQ(json_compact(write_json_value(*r)), R"({"count":7,"extra":null,"name":"n","note":null,"on":true,"tags":["x","y"]})");
}

// Skipped members of the outermost record keep their defaults, a required one too; the same
// names inside a nested record are read; a skipped member's text must still be well-formed.
TEST(Record, SkipsTheNamedMembersOfTheOutermostRecordOnly) {
  constexpr std::string_view skip[] = {"tags", "inner"};
  ReadOptions opt;
  // The span covers just the first name, tags. It borrows the array, so skip must outlive the
  // reads that use opt.
  opt.skip_outer = std::span<const std::string_view>(skip, 1);
  auto r = read_json_text<Outer>(R"({"tags":["a",{"x":1}],"inner":{"name":"n","count":1,"tags":["t"]}})", opt);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->tags.empty());
  EXPECT_EQ(r->inner.tags, (std::vector<std::string>{"t"}));
  opt.skip_outer = skip;
  // inner is required and a number is no record; skipping it suppresses both the type error and
  // the missing-field error and leaves a default Sample.
  auto both = read_json_text<Outer>(R"({"inner":5,"tags":[]})", opt);
  ASSERT_TRUE(both) << both.error().text;
  EXPECT_EQ(both->inner.name, "");
  auto bad = read_json_text<Outer>(R"({"tags":[1,],"inner":{"name":"n","count":1}})", opt);
  ASSERT_FALSE(bad);
  // The bracket after the comma is byte 12. A trailing comma in a skipped value gives "expected
  // value", where a value that is read gives "trailing comma".
  EXPECT_EQ(bad.error().text, "expected value at line 1 column 12");
}

TEST(Record, TextErrorsArePlacedAsSerdeDoes) {
  // A scalar of the wrong type is read first, so the column is its last byte: the 5 in {"name":5}
  // is byte 9. A container is refused before its bracket is consumed, which leaves column 8, the
  // colon. An integer out of range gives "invalid value": 4294967296 is 2^32, one above the
  // largest u32. -0 and 18446744073709551616 have become doubles by then, so they give "invalid
  // type". For duplicates, {"name":"a","name" is 18 bytes, and two spaces behind it make 20.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      // Missing fields: after the closing brace, the first absent one in field order.
      {R"({"tags":[]})", "missing field `name` at line 1 column 11"},
      {"{\"name\":\"n\"\n}", "missing field `count` at line 2 column 1"},
      // Duplicates: right after the repeated key (and any white space behind it).
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","name"  :"b"})", "duplicate field `name` at line 1 column 20"},
      {R"({"name":"a","name"})", "duplicate field `name` at line 1 column 19"},
      // Types: after the offending token; containers are not entered.
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
      {R"({"name":1.0})", "invalid type: floating point `1.0`, expected a string at line 1 column 11"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"name":"n","on":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 22"},
      {R"({"name":"n","tags":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 22"},
      {R"({"name":"n","tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 21"},
      {R"({"name":"n","count":"12"})", "invalid type: string \"12\", expected u32 at line 1 column 24"},
      {R"({"name":"n","count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
      {R"({"name":"n","count":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 22"},
      {R"({"name":"n","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"n","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"n","count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 40"},
      // The input itself must be a record.
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"  null", "invalid type: null, expected struct Sample at line 1 column 6"},
      // Syntax inside a record, and after it.
      {R"({"name":"n",})", "trailing comma at line 1 column 13"},
      {R"({"name" "n"})", "expected `:` at line 1 column 9"},
      {R"({"name":"n","count":1} x)", "trailing characters at line 1 column 24"},
      {R"({"name":"n","zz":[1,]})", "expected value at line 1 column 21"},
      {R"({"name":"n","zz":{"a":1,}})", "key must be a string at line 1 column 25"},
      {R"({"name":"n","extra":[1,]})", "trailing comma at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.text;
}

TEST(Record, PositionalForm) {
  // Elements fill the fields in table order: n, 3 and x go to name, count and note. The four left
  // over keep their defaults, since none of them is required.
  auto r = read_json_text<Sample>(R"(["n",3,"x"])");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->note, "x");
  EXPECT_TRUE(r->on);
  // One element leaves the required count unfilled, and the error gives the number of elements
  // found.
  EXPECT_EQ(text_error(R"(["n"])"), "invalid length 1, expected struct Sample with 7 elements at line 1 column 5");
  EXPECT_EQ(text_error("[]"), "invalid length 0, expected struct Sample with 7 elements at line 1 column 2");
  // Byte 30 is the 9, the eighth element. Seven is the exact fit, because hidden takes a place
  // here although it is not written.
  EXPECT_EQ(text_error(R"(["n",1,null,[],null,"",false,9])"), "trailing characters at line 1 column 30");
  EXPECT_EQ(text_error(R"(["n",1,null,[],null,"",false,])"), "trailing comma at line 1 column 30");
  EXPECT_TRUE(read_json_text<Sample>(R"(["n",1,null,[],null,"",false])"));

  EXPECT_EQ(value_error(R"(["n"])"), "invalid length 1, expected struct Sample with 7 elements");
  // A tree knows its array's length, so the surplus is reported as 8 elements and not by a
  // position.
  EXPECT_EQ(value_error(R"(["n",1,null,[],null,"",false,9])"), "invalid length 8, expected fewer elements in array");
  // A record that is not positional takes objects only.
  auto s = read_json_text<Strict>(R"(["a"])");
  ASSERT_FALSE(s);
  // The column is 0 since the bracket has not been consumed when the type is refused. The kind is
  // Data because the text itself is well-formed JSON.
  EXPECT_EQ(s.error().text, "invalid type: sequence, expected struct Strict at line 1 column 0");
  EXPECT_EQ(s.error().kind, JsonError::Kind::Data);
}

TEST(Record, ValueSourceHasTheSameTextsWithoutPositions) {
  // In the last case parse_json has already kept only the later name, so the duplicate that the
  // text reader refuses goes through as "ok".
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"tags":[]})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `count`"},
      {R"({"name":"n","count":"12"})", "invalid type: string \"12\", expected u32"},
      {R"({"name":"n","count":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"name":"n","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","count":-3})", "invalid value: integer `-3`, expected u32"},
      {R"({"name":"n","count":1,"on":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"n","count":1,"tags":{}})", "invalid type: map, expected a sequence"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample"},
      {R"({"name":"a","name":"n","count":1,"zz":[]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.error) << c.text;
}

TEST(Record, DescribesStringsWithRustDebugEscapes) {
  EXPECT_EQ(debug_quoted("a\"b\\c'\t\r\n"), R"("a\"b\\c'\t\r\n")");
  // The length is given because the text starts with NUL. NUL has a short escape; the other two
  // take lowercase hex without padding.
  EXPECT_EQ(debug_quoted(std::string("\0\x1b\x7f", 3)), R"("\0\u{1b}\u{7f}")");
  // Printable non-ASCII stays; separators, format characters and combining marks are escaped.
  EXPECT_EQ(debug_quoted("Привет \U0001F600"), "\"Привет \U0001F600\"");
  // U+00A0 is the separator, U+200B the format character and U+0301 the combining mark.
  EXPECT_EQ(debug_quoted("a\u00a0b\u200bc\u0301"), R"("a\u{a0}b\u{200b}c\u{301}")");
  // Ill-formed UTF-8 reads as a lossy decode reads it: one U+FFFD per ill-formed subpart.
  EXPECT_EQ(debug_quoted("a\xE2\x82" "b\xFF"), "\"a\uFFFDb\uFFFD\"");
  // The wording is the one the type errors use; a container is named by its kind alone, without
  // its contents.
  EXPECT_EQ(describe_unexpected(json(2.5)), "floating point `2.5`");
  EXPECT_EQ(describe_unexpected(json(-7)), "integer `-7`");
  EXPECT_EQ(describe_unexpected(json::array()), "sequence");
}

}  // namespace
