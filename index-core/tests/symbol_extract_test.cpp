/*
 * Checks what is read out of a source text held in memory: the symbols its lines declare, the
 * chunks it is cut into, its index entry, and the layer a path belongs to. Inputs are literals or
 * built in loops and the tests write no files, so a failure points at the parsing. The extension
 * picks the symbol patterns and decides whether a file is chunked at all. The tests share no state
 * and can run in any order.
 */
#include "index-core/symbol_extract.hpp"

#include <gtest/gtest.h>

#include "common/core/hash.hpp"
#include "common/core/strings.hpp"
#include "index-core/file_entry.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;

// The running number makes each name different, so the extractor drops none of them as a repeat
// and only its cap can shorten the list.
std::string lines(int n, const std::string& make_prefix) {
  std::string out;
  for (int i = 0; i < n; ++i) out += make_prefix + std::to_string(i) + "()\n";
  return out;
}

TEST(SymbolExtract, PatternTablesAndModuleVariables) {
  // Rows expecting [] pin what the patterns must leave alone: pub(crate) functions, tuple and
  // annotated targets in Python, a def named by a keyword. Others pin less obvious results: a C#
  // positional record is a fn, and a Go method with a receiver is left out.
  const struct {
    const char* ext;
    const char* text;
    // Compared as parsed JSON, so key order and spacing are free, but the records must come in
    // line order.
    const char* detail;  // the expected symbols_detail
  } cases[] = {
      {"rs", "    pub fn foo()", R"([{"name":"foo","kind":"fn","line":1}])"},
      {"rs", "pub(crate) fn x()", "[]"},
      {"rs", "pub struct S;\npub enum E {}\ntrait T {}\npub static G: u8 = 1;\nasync fn run()",
       R"([{"name":"S","kind":"struct","line":1},{"name":"E","kind":"enum","line":2},
           {"name":"T","kind":"interface","line":3},{"name":"G","kind":"const","line":4},
           {"name":"run","kind":"fn","line":5}])"},
      {"py", "class A:\n    def m(self):\nCONST_X = 1",
       R"([{"name":"A","kind":"class","line":1},{"name":"m","kind":"fn","line":2},
           {"name":"CONST_X","kind":"variable","line":3}])"},
      {"py", "x = 1\na, b = 1, 2\ny: int = 3\nif a == b:\ndef if():\n  zz = 2\nf(a=1)", "[]"},
      {"pyw", "async def _privé():", R"([{"name":"_privé","kind":"fn","line":1}])"},
      {"ts", "export const API = 1\nlet value = 2\n  let inner = 3\nvar if = 1",
       R"([{"name":"API","kind":"const","line":1},{"name":"value","kind":"variable","line":2},
           {"name":"if","kind":"variable","line":4}])"},
      {"go", "type Foo struct {\nfunc (r *R) M()\nfunc Main()",
       R"([{"name":"Foo","kind":"type","line":1},{"name":"Main","kind":"fn","line":3}])"},
      {"kt", "fun f()\nclass K", R"([{"name":"K","kind":"class","line":2}])"},
      {"cs", "public class C\nrecord R(int x);\ninterface I", R"([{"name":"C","kind":"class","line":1},
           {"name":"R","kind":"fn","line":2},{"name":"I","kind":"interface","line":3}])"},
      {"dart", "abstract class W\nFuture load()\nWidget build()",
       R"([{"name":"W","kind":"class","line":1},{"name":"load","kind":"fn","line":2},
           {"name":"build","kind":"fn","line":3}])"},
      {"", "struct P\nfunction q()", R"([{"name":"P","kind":"struct","line":1},{"name":"q","kind":"fn","line":2}])"},
      {"py", "", "[]"},
  };
  for (const auto& c : cases) {
    const FileSymbols got = extract_file_symbols(c.ext, c.text);
    EXPECT_EQ(got.detail, json::parse(c.detail)) << c.ext << ": " << c.text;
    EXPECT_EQ(got.names.size(), got.detail.size()) << c.text;
  }
}

TEST(SymbolExtract, FirstFindingWinsNamesAreSortedAndTheLimitsHold) {
  FileSymbols twice = extract_file_symbols("py", "def b():\nclass b:\nclass a:\r\n");
  EXPECT_EQ(twice.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(twice.detail, json::parse(R"([{"name":"b","kind":"fn","line":1},{"name":"a","kind":"class","line":3}])"));

  EXPECT_EQ(extract_file_symbols("rs", lines(200, "fn f")).names.size(), 120u);

  std::string late(8000, '\n');
  late += "def late():\n";
  EXPECT_TRUE(extract_file_symbols("py", late).names.empty());
  std::string at_limit(7999, '\n');
  at_limit += "def last():\n";
  EXPECT_EQ(extract_file_symbols("py", at_limit).names, (std::vector<std::string>{"last"}));

  // The name has 81 characters. It is left out altogether, not shortened.
  std::string long_name = "v" + std::string(80, 'x') + " = 1\n";
  EXPECT_TRUE(extract_file_symbols("py", long_name).names.empty());
}

TEST(FileChunks, WindowsLimitsAndExtensions) {
  auto numbered = [](int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "line number " + std::to_string(i) + "\n";
    return out;
  };
  // A refused file gives an empty list, so a missing record shows up as a failed comparison
  // instead of a dereference of an empty optional.
  auto starts = [](const std::optional<json>& rec) {
    std::vector<int> out;
    if (rec)
      for (const auto& c : (*rec)["chunks"]) out.push_back(c["line"].get<int>());
    return out;
  };
  // Windows start 40 lines apart, so 100 lines give 1, 41 and 81.
  EXPECT_EQ(starts(build_file_chunks("doc/a.md", numbered(100), 1, 2)), (std::vector<int>{1, 41, 81}));
  // At most eight chunks are kept: the last starts at 1 + 7 * 40 = 281, and the rest of the 1000
  // lines is left out.
  EXPECT_EQ(starts(build_file_chunks("a.py", numbered(1000), 1, 2)), (std::vector<int>{1, 41, 81, 121, 161, 201, 241, 281}));
  // The windows at 1 and 41 hold only blank lines, give no chunk and do not count towards the
  // eight, so the last start is 81 + 7 * 40 = 361. The extension's case does not matter.
  EXPECT_EQ(starts(build_file_chunks("a.PY", std::string(80, '\n') + numbered(1000), 1, 2)),
            (std::vector<int>{81, 121, 161, 201, 241, 281, 321, 361}));
  // The window's text trimmed: 12 bytes give nothing, 13 a chunk.
  EXPECT_FALSE(build_file_chunks("x.json", "{\n \"ab\": 1\n}\n", 1, 2));
  EXPECT_TRUE(build_file_chunks("x.json", "{\n \"abc\": 1\n}\n", 1, 2));
  EXPECT_FALSE(build_file_chunks("App.vue", numbered(100), 1, 2));
  // A name that is only a dot and letters has no extension, so it is not taken for Python.
  EXPECT_FALSE(build_file_chunks(".py", numbered(10), 1, 2));
  EXPECT_FALSE(build_file_chunks("a.py", "", 1, 2));

  // The mtime and size are stored as passed in, not worked out from the text, which is longer than
  // 9 bytes.
  const auto rec = build_file_chunks("src\\a.rs", numbered(3), 7, 9);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["mtime"], 7);
  EXPECT_EQ((*rec)["size"], 9);
  EXPECT_EQ((*rec)["chunks"][0]["text"], "line number 1\nline number 2\nline number 3");

  // 3000 two-byte characters on one line and another: cut at 4000 characters, whole ones.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\xD0\xAF";
  // The first line is 3000 characters in 6000 bytes, then comes the line feed, which leaves 999
  // characters of the second line: 4000 characters in 7999 bytes. A cut counted in bytes would end
  // much earlier.
  const auto cut = build_file_chunks("w.txt", wide + "\r\n" + wide, 0, 0);
  ASSERT_TRUE(cut);
  const std::string text = (*cut)["chunks"][0]["text"];
  EXPECT_TRUE(core::is_valid_utf8(text));
  EXPECT_EQ(core::utf8_length(text), 4000u);
  EXPECT_EQ(text.substr(6000, 1), "\n");  // the "\r" before the line feed is not kept
}

// A file saved with a byte-order mark: what its first line declares is found as without one.
TEST(FileEntry, ALeadingByteOrderMarkIsSkipped) {
  struct Case {
    const char* path;
    std::string text;
    const char* key;
    json expected;
  };
  // Kept as a string of its own: written in one literal with "def", the last hex escape would take
  // the letters d, e and f as further digits.
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"m.py", bom + "def bom_first_fn():\n    pass\n", "symbols", json::array({"bom_first_fn"})},
      {"m.py", bom + "import json\n", "imports", json::array({"json"})},
      {"m.cs", bom + "namespace Bom.Space;\nclass C {}\n", "namespace", "Bom.Space"},
      {"m.md", bom + "Title line\n", "doc", "Title line"},
  };
  for (const auto& c : cases) {
    FileRead read{c.text, c.text.size(), 1};
    const json entry = build_file_entry(c.path, read);
    EXPECT_EQ(entry[c.key], c.expected) << c.path << " " << c.key;
    // Adding or removing the mark therefore changes the hash, even though the symbols found stay
    // the same.
    EXPECT_EQ(entry["content_hash"], core::fnv1a64_hex(c.text)) << "the hash is of the bytes as read";
  }
  const auto chunks = build_file_chunks("m.py", bom + "def bom_first_fn():\n    pass\n", 1, 10);
  ASSERT_TRUE(chunks);
  EXPECT_EQ((*chunks)["chunks"][0]["text"], "def bom_first_fn():\n    pass");
}

TEST(LayerOfPath, Cases) {
  // The layer is the first path segment, with either slash as separator. A path without one, the
  // empty path included, is in "(root)", while a leading slash gives an empty layer name.
  const std::pair<const char*, const char*> cases[] = {
      {"src/app/main.ts", "src"}, {"src\\lib.rs", "src"}, {"main.rs", "(root)"}, {"/x", ""}, {"", "(root)"}};
  for (const auto& [path, layer] : cases) EXPECT_EQ(layer_of_path(path), layer) << path;
}

}  // namespace
}  // namespace qyx::index
