// The read side of the index over a real tree: a copy of the Python standard library, built.
#include <gtest/gtest.h>

#include <algorithm>

#include "index-core/file_membership.hpp"
#include "index-core/index_build.hpp"
#include "index-core/module_graph.hpp"
#include "index-core/project_map.hpp"
#include "index-core/tests/index_test_support.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;

// Runs every lookup against one built index, so the build has to succeed before anything else is
// asked; its ASSERT ends the test with the build's own error text.
TEST(LookupsRealTree, PythonStandardLibrary) {
  const fs::path stdlib = "/usr/lib/python3.11";
  ASSERT_TRUE(fs::exists(stdlib / "json/decoder.py")) << "python3's standard library is missing";
  qyx::testing::TempDir dir;
  const fs::path root = dir / "py";
  // The build writes its index under the root, so it gets a copy in a temporary folder;
  // copy_symlinks keeps links as links instead of copying what they point to.
  fs::copy(stdlib, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto built = build_index(root);
  ASSERT_TRUE(built) << built.error();

  const auto dependents = file_dependents(root, "json/decoder.py", 20);
  EXPECT_NE(std::find(dependents.begin(), dependents.end(), "json/__init__.py"), dependents.end());
  // A path asked with a backslash has to match the key stored with a slash.
  EXPECT_TRUE(index_contains_file(root.string(), "json\\decoder.py"));

  auto g1 = module_graph(root.string(), "json/__init__.py", "both", 2);
  auto g2 = module_graph(root.string(), "json/__init__.py", "both", 2);
  ASSERT_TRUE(g1 && g2);
  // Comparing the dumps makes the order of nodes and edges part of the check, not just their
  // content.
  EXPECT_EQ(g1->dump(), g2->dump());
  EXPECT_GE((*g1)["nodes"].size(), 3u);
  EXPECT_LE((*g1)["nodes"].size(), 30u);

  auto map = build_project_map(root.string(), 140, 700);
  ASSERT_TRUE(map) << map.error();
  const json& stats = (*map)["stats"];
  EXPECT_EQ(stats["files"], 140);
  EXPECT_LE(stats["symbols"].get<std::size_t>(), 700u);
  EXPECT_GT(stats["symbols"].get<std::size_t>(), 0u);
  EXPECT_EQ(stats["nodes"], (*map)["nodes"].size());
  // Edges are capped at max_symbols + 8 * max_files, here 700 + 1120 = 1820.
  EXPECT_LE((*map)["edges"].size(), 700u + 8u * 140u);
  EXPECT_EQ((*map)["truncated"], true);
}

}  // namespace
}  // namespace qyx::index
