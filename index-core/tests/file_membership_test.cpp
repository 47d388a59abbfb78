// Path matching, dependents and membership of one file against the index.
#include <gtest/gtest.h>

#include "common/core/time.hpp"
#include "index-core/file_membership.hpp"
#include "index-core/index_writers.hpp"
#include "index-core/tests/index_test_support.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;

// Wraps a map of path to entry in a minimal document; the same shape serves as the full index and,
// through write_query_cache, as the query cache.
json doc_of(const json& files) { return json{{"version", 1}, {"indexed_at", core::now_rfc3339()}, {"files", files}}; }

TEST(IndexKeyInsideRoot, Table) {
  // Dots matter only as a whole segment: "a..b/c" and "..x" are ordinary names, while "x/.." below
  // is refused.
  for (const char* inside : {"a.py", "src/a.py", "a..b/c", ".hidden/x", "..x"}) EXPECT_TRUE(index_key_inside_root(inside)) << inside;
  for (const char* outside : {"", "/etc/x.py", "../outside.py", "a/../../x", "a/./b", "a//b", "a/", ".", "..", "x/.."})
    EXPECT_FALSE(index_key_inside_root(outside)) << outside;
  // The length is given because a string_view made from the bare literal would end at the NUL and
  // test just "a".
  EXPECT_FALSE(index_key_inside_root(std::string_view("a\0b", 3)));
}

TEST(FileDependents, MatchesAndLimits) {
  Project p;
  json thirty = json::array();
  for (int i = 0; i < 30; ++i) thirty.push_back("d" + std::to_string(i));
  // nlohmann reads a brace list as an object only when every element is a pair starting with a
  // string, so these dependents lists become arrays.
  const json doc = doc_of({{"web/src/app.js", {{"dependents", {1, "x.js", 2.5, "y.js"}}}},
                           {"a/x/util.rs", {{"dependents", {"from_a"}}}},
                           {"b/x/util.rs", {{"dependents", {"from_b"}}}},
                           {"many.rs", {{"dependents", thirty}}},
                           {"odd.rs", {{"dependents", "nope"}}}});
  ASSERT_TRUE(write_aoci_json(p.root(), doc));
  const fs::path& root = p.root();
  // No query cache: the full index.
  EXPECT_EQ(file_dependents(root, " src\\app.js ", 20), (std::vector<std::string>{"x.js", "y.js"}));
  EXPECT_EQ(file_dependents(root, "app.js", 1), std::vector<std::string>{"x.js"});  // numbers do not count
  // "pp.js" ends "web/src/app.js" as text but starts inside a segment; a partial path has to start
  // right after a slash.
  EXPECT_TRUE(file_dependents(root, "pp.js", 20).empty());
  // Two keys end in "x/util.rs". The JSON object keeps its keys sorted, so "a/x/util.rs" comes
  // first and its list alone is returned, not a merge of both.
  EXPECT_EQ(file_dependents(root, "x/util.rs", 20), std::vector<std::string>{"from_a"});
  const auto first = file_dependents(root, "many.rs", 20);
  EXPECT_EQ(first, std::vector<std::string>(thirty.begin(), thirty.begin() + 20));
  EXPECT_TRUE(file_dependents(root, "odd.rs", 20).empty());
  // A query cache that lacks the file wins over the full index that has it.
  ASSERT_TRUE(write_query_cache(root, doc_of({{"other.js", {{"dependents", {"z"}}}}})));
  EXPECT_TRUE(file_dependents(root, "app.js", 20).empty());
  ASSERT_TRUE(write_query_cache(root, build_query_cache(doc)));
  EXPECT_EQ(file_dependents(root, "app.js", 20), (std::vector<std::string>{"x.js", "y.js"}));
}

TEST(IndexContainsFile, Table) {
  Project p;
  p.write("sub/a/b.py", "x");
  p.write("only_on_disk.py", "x");
  // The root is sub/; only_on_disk.py beside it exists, so "../only_on_disk.py" names a real file.
  ASSERT_TRUE(write_aoci_json(p.root() / "sub", doc_of({{"lib/app.js", json::object()}})));
  const std::string root = (p.root() / "sub").string();
  p.write("sub/only_on_disk.py", "x");
  struct Case {
    const char* path;
    bool known;
  };
  // Either source is enough: lib/app.js is in the index with no file on disk, a/b.py is on disk
  // alone. "a" exists too, but as a folder, so it is not known.
  for (const Case& c : {Case{"lib/app.js", true}, Case{" lib\\app.js ", true}, Case{"app.js", true},
                        Case{"only_on_disk.py", true}, Case{"a/b.py", true}, Case{"a", false}, Case{"", false},
                        Case{"   ", false}, Case{"../only_on_disk.py", false}, Case{"a/../../only_on_disk.py", false},
                        Case{(p.root() / "only_on_disk.py").c_str(), false}, Case{"/etc/passwd", false}, Case{"missing.py", false}})
    EXPECT_EQ(index_contains_file(root, c.path), c.known) << c.path;
}

}  // namespace
}  // namespace qyx::index
