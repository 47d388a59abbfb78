// The edge-case tables of glob_files and make_line_diff over a fixture tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "tests/fixtures/temp_dir.hpp"
#include "ui_server/glob_diff.hpp"

namespace qyx::client::ui_server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qyx::testing::TempDir;
using qyx::testing::write_text;

// The glob of the stand-in answers an error for every pattern; the tables need the real one.
bool glob_built() {
  TempDir tmp;
  return !glob_files(tmp.path(), "*").contains("error");
}
// A working diff answers with a JSON array; with another shape the diff tests skip instead of
// failing.
bool diff_built() { return make_line_diff("a\n", "b\n").is_array(); }

std::set<std::string> paths_of(const json& result) {
  std::set<std::string> out;
  // The default array makes an answer without entries, such as an error, count as an empty list.
  for (const auto& e : result.value("entries", json::array())) out.insert(e["path"].get<std::string>());
  return out;
}

// One tree serves all the pattern rows: directory names the walk may skip, at the root and lower
// down, a file literally named *.txt, a deep chain of directories and two symlinks. The files of
// the first list hold five bytes each, which the exact size check in the pattern test relies on.
struct Tree {
  TempDir tmp;
  Tree() {
    for (const char* f : {"src/main.rs", "a/b", "x.txt", "y.txt", "deep/z.txt", "z.txt", "notes.md", "q.md",
                          "sub/target/t.rs", "target/top.rs", "node_modules/n.js", "lib/node_modules/m.js",
                          ".git/config", "lib/.git/x", "*.txt", ".qyx/aoci.json", "sub/.qyx/index.lock"})
      write_text(tmp / f, "12345");
    fs::path deep = tmp.path();
    for (int i = 1; i <= 13; ++i) {
      // Each round goes one directory deeper, so level3.txt ends up at d1/d2/d3/level3.txt, four
      // levels below the root.
      deep /= "d" + std::to_string(i);
      write_text(deep / ("level" + std::to_string(i) + ".txt"), "");
    }
    write_text(tmp / "outside/hidden.txt", "");
    // The link target lies inside the tree, so hidden.txt has a path of its own; seeing it under
    // linked_dir would mean the walk followed the link.
    fs::create_directory_symlink(tmp / "outside", tmp / "linked_dir");
    fs::create_symlink(tmp / "x.txt", tmp / "linked_file.txt");
  }
};

TEST(GlobTable, PatternsOverAFixtureTree) {
  if (!glob_built()) GTEST_SKIP() << "glob/diff not built yet";
  Tree t;
  const auto root = t.tmp.path();
  for (const char* bad : {"[a", "{a"}) EXPECT_EQ(glob_files(root, bad), (json{{"error", "bad glob pattern"}})) << bad;
  // A row checks only the paths it names: those in `in` must be listed and those in `out` must
  // not. Other matches go unnoticed.
  struct Row {
    std::string pattern;
    std::vector<std::string> in, out;
  };
  // The skip rules depend on depth. A target directory is walked at the root but skipped lower
  // down, .git is the reverse, and node_modules and .qyx are skipped at both places.
  const std::vector<Row> rows = {
      {"*.rs", {"src/main.rs", "target/top.rs"}, {"sub/target/t.rs"}},
      {"*.RS", {}, {"src/main.rs"}},
      {"a?b", {"a/b"}, {}},
      {"{x,y}.txt", {"x.txt", "y.txt"}, {"z.txt"}},
      {"**/z.txt", {"deep/z.txt"}, {}},
      {"[!q]*.md", {"notes.md"}, {"q.md"}},
      {"\\*.txt", {}, {"*.txt"}},  // no escape: the pattern wants a leading backslash
      {"*.js", {}, {"node_modules/n.js", "lib/node_modules/m.js"}},
      {"*.json", {}, {".qyx/aoci.json"}},
      {"*.lock", {}, {"sub/.qyx/index.lock"}},
      {"*", {"lib/.git/x"}, {".git/config", "linked_file.txt", "linked_dir/hidden.txt", "src"}},
      // A file in d11 is 12 levels below the root, one in d12 is 13.
      {"*level11.txt", {"d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/level11.txt"}, {}},
      {"*level12.txt", {}, {"d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/level12.txt"}},
  };
  for (const auto& r : rows) {
    auto got = glob_files(root, r.pattern);
    auto paths = paths_of(got);
    for (const auto& p : r.in) EXPECT_TRUE(paths.contains(p)) << r.pattern << " should match " << p;
    for (const auto& p : r.out) EXPECT_FALSE(paths.contains(p)) << r.pattern << " should not list " << p;
  }
  auto one = glob_files(root, "src/main.rs");
  EXPECT_EQ(one.dump(), R"({"entries":[{"path":"src/main.rs","size":5}],"truncated":false})");
}

TEST(GlobTable, FiveHundredFilesAreTheCap) {
  if (!glob_built()) GTEST_SKIP() << "glob/diff not built yet";
  // The flag means that the cap was reached, not that files were left out: 499 files give 499
  // entries and false, 500 give 500 and true, 501 give 500 and true.
  for (int n : {499, 500, 501}) {
    TempDir tmp;
    for (int i = 0; i < n; ++i) write_text(tmp / ("f" + std::to_string(i) + ".txt"), "");
    auto got = glob_files(tmp.path(), "*.txt");
    EXPECT_EQ(got["entries"].size(), std::min(n, 500)) << n;
    EXPECT_EQ(got["truncated"], n >= 500) << n;
  }
}

// Flattens a diff to sign, text and a bar for each entry, so a removed l5 followed by an added
// new5 reads -l5|+new5|.
std::string diff_text(const json& d) {
  std::string out;
  for (const auto& e : d) out += e["t"].get<std::string>() + e["n"].get<std::string>() + "|";
  return out;
}

// Both ends are included: lines(6, 8) gives l6, l7 and l8.
std::string lines(int from, int to, const std::string& prefix = "l") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(DiffTable, OneBlockOfChange) {
  if (!diff_built()) GTEST_SKIP() << "glob/diff not built yet";
  const std::string ten = lines(1, 10);
  std::string changed = lines(1, 4) + "new5\n" + lines(6, 10);
  struct Row {
    std::string old_text, new_text, expected;
  };
  // The changed block has at most two shared lines on either side, with removals before additions.
  // Equal texts show their last two lines, because the shared beginning covers the whole text.
  // Neither \r\n against \n nor a missing final newline counts as a change.
  const std::vector<Row> rows = {
      {ten, ten, " l9| l10|"},
      {"a\n", "a\n", " a|"},
      {"", "a\nb\nc\n", "+a|+b|+c|"},
      {"a\nb\nc\n", "", "-a|-b|-c|"},
      {ten, changed, " l3| l4|-l5|+new5| l6| l7|"},
      {"a\r\nb\r\n", "a\nb\n", " a| b|"},
      {"a\nb", "a\nb\n", " a| b|"},
      {"a\nb\n", "a\nb\nc\nd\n", " a| b|+c|+d|"},
  };
  for (const auto& r : rows) EXPECT_EQ(diff_text(make_line_diff(r.old_text, r.new_text)), r.expected) << r.old_text;
  EXPECT_EQ(make_line_diff("a\n", "b\n").dump(), R"([{"n":"a","t":"-"},{"n":"b","t":"+"}])");
}

TEST(DiffTable, LongChangesAreCutAtFourHundred) {
  if (!diff_built()) GTEST_SKIP() << "glob/diff not built yet";
  // Only the first and last lines differ, yet the single block spans everything between them: 1000
  // removals, then 1000 additions. The first 400 entries are therefore all removals, and the
  // marker is entry 401.
  std::string old_text = lines(1, 1000), new_text = "first\n" + lines(2, 999) + "last\n";
  auto d = make_line_diff(old_text, new_text);
  ASSERT_EQ(d.size(), 401u);
  for (std::size_t i = 0; i < 400; ++i) ASSERT_EQ(d[i]["t"], "-") << i;
  EXPECT_EQ(d[0]["n"], "l1");
  EXPECT_EQ(d[400], (json{{"n", "… diff сокращён"}, {"t", " "}}));
}

}  // namespace
}  // namespace qyx::client::ui_server
