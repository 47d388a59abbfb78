// The scanner over a real tree: the Python standard library that python3 brings.
#include <gtest/gtest.h>

#include <algorithm>

#include "index-core/file_entry.hpp"
#include "index-core/module_resolve.hpp"
#include "index-core/project_walker.hpp"
#include "index-core/symbol_extract.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;

const fs::path kStdlib = "/usr/lib/python3.11";

// The files map and chunk records of the tree, as the build makes them, in one text.
std::string scan(json* files_out = nullptr) {
  std::vector<std::string> paths;
  walk_project_files(kStdlib, kStdlib, paths, 0);
  std::sort(paths.begin(), paths.end());
  json files = json::object(), chunks = json::object();
  for (const auto& rel : paths) {
    auto file = read_indexable_file(kStdlib / rel);
    if (!file) continue;
    files[rel] = build_file_entry(rel, *file);
    files[rel].erase("mtime");  // the package manager may touch a file between two runs
    if (auto c = build_file_chunks(rel, file->text, 0, file->size)) chunks[rel] = std::move(*c);
  }
  resolve_module_imports(files);
  std::string out = json{{"files", files}, {"chunks", chunks}}.dump();
  if (files_out) *files_out = std::move(files);
  return out;
}

TEST(ScanRealTree, PythonStandardLibrary) {
  ASSERT_TRUE(fs::exists(kStdlib / "os.py")) << "python3's standard library is missing";
  json files;
  const std::string first = scan(&files);
  EXPECT_EQ(scan(), first);
  ASSERT_GT(files.size(), 500u);

  const json& os = files["os.py"];
  EXPECT_NE(std::find(os["symbols"].begin(), os["symbols"].end(), "getenv"), os["symbols"].end());
  const json& pkg = files["json/__init__.py"];
  EXPECT_NE(std::find(pkg["imports"].begin(), pkg["imports"].end(), ".decoder"), pkg["imports"].end());
  EXPECT_NE(std::find(pkg["deps"].begin(), pkg["deps"].end(), "json/decoder.py"), pkg["deps"].end());
  EXPECT_NE(std::find(files["json/decoder.py"]["dependents"].begin(), files["json/decoder.py"]["dependents"].end(),
                      "json/__init__.py"),
            files["json/decoder.py"]["dependents"].end());
  for (auto it = files.begin(); it != files.end(); ++it) {
    EXPECT_FALSE(it.key().starts_with("__pycache__") || it.key().find("/__pycache__/") != std::string::npos)
        << it.key();
    EXPECT_LE((*it)["symbols"].size(), 120u) << it.key();
    EXPECT_LE((*it)["keywords"].size(), 120u) << it.key();
  }
}

}  // namespace
}  // namespace qyx::index
