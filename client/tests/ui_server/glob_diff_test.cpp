/*
 * Checks the glob matcher on plain strings, the directory walk that filters by pattern, and the
 * line diff that reports one block of change. The walk tests build a temporary tree and compare
 * the listed paths as a set, so the order of the walk does not matter. The diff tests compare
 * whole JSON arrays, where order does matter.
 */
#include "ui_server/glob_diff.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tests/fixtures/temp_dir.hpp"
#include "ui_server/glob_match.hpp"

namespace qyx::client::ui_server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qyx::testing::TempDir;
using qyx::testing::write_text;

std::set<std::string> paths_of(const json& result) {
  std::set<std::string> out;
  // The result must contain entries: indexing a const json does not create a missing key, so an
  // error answer must not be passed here.
  for (const auto& e : result["entries"]) out.insert(e["path"].get<std::string>());
  return out;
}

TEST(GlobMatch, Syntax) {
  struct Case {
    const char* glob;
    const char* path;
    bool want;
  } cases[] = {
      {"*.rs", "src/main.rs", true},  // the star crosses "/"
      {"*.RS", "src/main.rs", false},
      {"?.txt", "a.txt", true},
      {"?", "/", true},
      {"**/*.rs", "main.rs", true},
      {"src/**/b.rs", "src/b.rs", true},
      {"src/**/b.rs", "src/x/y/b.rs", true},
      {"src/**", "src/x/y", true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[]]", "]", true},
      {"{a,b}.txt", "b.txt", true},
      {"{a,b}.txt", "c.txt", false},
      {"a\\b", "a\\b", true},  // a backslash is an ordinary character
      {"a.b", "axb", false},
      {"(x)+", "(x)+", true},
  };
  for (const auto& c : cases) {
    auto m = GlobMatcher::compile(c.glob);
    // A failed compile has to stop the test here, as the next line dereferences the matcher.
    ASSERT_TRUE(m) << c.glob;
    EXPECT_EQ(m->matches(c.path), c.want) << c.glob << " ~ " << c.path;
  }
  // The three failures are an unclosed class, an unclosed brace and a range that runs backwards.
  for (const char* bad : {"[a", "{a,b", "[z-a]"}) EXPECT_FALSE(GlobMatcher::compile(bad)) << bad;
}

TEST(GlobFiles, WalksSkipsAndLimits) {
  TempDir tmp;
  const fs::path root = tmp / "p";
  for (const char* f : {"src/main.rs", "lib.rs", "target/top.rs", "sub/target/x.rs", "node_modules/m.rs",
                        "a/node_modules/n.rs", ".git/g.rs", "a/.git/kept.rs", "notes.txt"})
    write_text(root / f, "x");
  fs::path deep = root;
  // Twelve nested directories put a file in the innermost one 13 levels below the root, one too
  // deep to be listed. Its parent has 11 directories above the file, which makes 12 levels, the
  // deepest that is.
  for (int i = 0; i < 12; ++i) deep /= "d";
  write_text(deep / "at12.rs", "x");  // 13 levels below the root
  write_text(deep.parent_path() / "at12.rs", "xy");
  fs::create_directories(root / "linked");
  // Were the link followed, linked/src/main.rs would join the result, and the exact set below
  // would no longer match.
  fs::create_directory_symlink(root / "src", root / "linked" / "src");

  const json r = glob_files(root, "*.rs");
  EXPECT_EQ(paths_of(r), (std::set<std::string>{"src/main.rs", "lib.rs", "target/top.rs", "a/.git/kept.rs",
                                                 "d/d/d/d/d/d/d/d/d/d/d/at12.rs"}));
  EXPECT_FALSE(r["truncated"]);
  // nlohmann::json keeps object keys sorted, so entries comes before truncated.
  EXPECT_EQ(r.begin().key(), "entries");
  for (const auto& e : r["entries"])
    if (e["path"] == "d/d/d/d/d/d/d/d/d/d/d/at12.rs") EXPECT_EQ(e["size"], 2);

  EXPECT_EQ(glob_files(root, "[a"), json({{"error", "bad glob pattern"}}));
  // A root that does not exist gives an empty list, not an error.
  EXPECT_EQ(glob_files(tmp / "missing", "*"), json({{"entries", json::array()}, {"truncated", false}}));
}

TEST(GlobFiles, FiveHundredEntriesAtMost) {
  for (int n : {499, 500, 501}) {
    TempDir tmp;
    for (int i = 0; i < n; ++i) write_text(tmp / ("f" + std::to_string(i) + ".txt"), "");
    const json r = glob_files(tmp.path(), "*.txt");
    EXPECT_EQ(r["entries"].size(), std::min(n, 500)) << n;
    EXPECT_EQ(r["truncated"], n >= 500) << n;
  }
}

json entries(std::initializer_list<std::pair<const char*, const char*>> list) {
  json out = json::array();
  for (auto [t, n] : list) out.push_back({{"n", n}, {"t", t}});
  return out;
}

// Appends mark to line number changed: numbered(4, 6, 5, "x") gives l4, l5x and l6. The default of
// 0 marks nothing as long as from is at least 1.
std::string numbered(int from, int to, int changed = 0, const char* mark = "") {
  std::string s;
  for (int i = from; i <= to; ++i) s += "l" + std::to_string(i) + (i == changed ? mark : "") + "\n";
  return s;
}

TEST(LineDiff, OneBlockWithTwoLinesOfContext) {
  // All three lines belong to the shared beginning, of which the last two are shown.
  EXPECT_EQ(make_line_diff("a\nb\nc\n", "a\nb\nc\n"), entries({{" ", "b"}, {" ", "c"}}));
  EXPECT_EQ(make_line_diff("", "a\nb\nc"), entries({{"+", "a"}, {"+", "b"}, {"+", "c"}}));
  EXPECT_EQ(make_line_diff("a\nb\nc\n", ""), entries({{"-", "a"}, {"-", "b"}, {"-", "c"}}));
  EXPECT_EQ(make_line_diff(numbered(1, 10), numbered(1, 10, 5, "x")),
            entries({{" ", "l3"}, {" ", "l4"}, {"-", "l5"}, {"+", "l5x"}, {" ", "l6"}, {" ", "l7"}}));
  EXPECT_EQ(make_line_diff("a\r\nb\r\n", "a\nb\n"), entries({{" ", "a"}, {" ", "b"}}));
  // The old text a leading part of the new one: no trailing lines are shared.
  EXPECT_EQ(make_line_diff("a\n", "a\na\n"), entries({{" ", "a"}, {"+", "a"}}));
}

TEST(LineDiff, LongChangesAreCut) {
  const std::string old_text = numbered(1, 1000);
  std::string new_text = old_text;
  // The replacements cover whole lines: l1 is the first two bytes, and l1000 with its newline
  // fills the last six, so it starts at size minus 6.
  new_text.replace(0, 2, "X1");
  new_text.replace(new_text.size() - 6, 5, "X1000");
  const json d = make_line_diff(old_text, new_text);
  ASSERT_EQ(d.size(), 401u);
  for (std::size_t i = 0; i < 400; ++i) ASSERT_EQ(d[i]["t"], "-");
  EXPECT_EQ(d[400], json({{"n", "… diff сокращён"}, {"t", " "}}));
}

}  // namespace
}  // namespace qyx::client::ui_server
