// The layers' token files: a whole-index query read from them answers what the texts answer,
// after builds, updates and renames; an index without them, a damaged one, or a writer killed
// between its files and the manifest is answered from the texts; verify reports a damaged
// one and repair writes it again.
#include "index-core/token_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/proc/process.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_files.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/shard_repair.hpp"
#include "index-core/tests/index_test_support.hpp"
#include "index-core/update_index.hpp"
#include "tests/fixtures/build_paths.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;

// Partial words, phrases, transliteration, a term no file holds, every file, pages.
const std::vector<std::pair<std::string, std::uint64_t>> kQueries = {
    {"beta", 0},   {"gamma alpha", 0}, {"alph", 0},      {"\"def beta\"", 0}, {"привет", 0},
    {"privet", 0}, {"nothing_here", 0}, {"", 0},         {"", 2},              {"py", 1},
    {"émile", 0},  {"quoted tab", 0},   {"view_two", 0}, {"src", 0},          {"math", 0},
    {"decoder", 0}, {"json load", 0},   {"\"import os\"", 0}, {"heap", 0},        {"message", 1}};

struct Replies {
  std::vector<std::string> texts;  // compact, age_secs left out (it moves with the clock)
  std::uint64_t read = 0;          // of them, those answered from views of token files
};

Replies replies(const Project& p, bool tokens) {
  testing::read_token_files(tokens);
  Replies out;
  for (const auto& [q, offset] : kQueries) {
    testing::reset_query_view_cache();
    const std::uint64_t before = testing::token_views_made();
    auto r = query_index(p.root().string(), q, "", 3, offset);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error());
    if (!r) continue;
    out.read += testing::token_views_made() - before;
    r->erase("age_secs");
    out.texts.push_back(core::json_compact(*r));
  }
  testing::read_token_files(true);
  return out;
}

// The replies from the token files, which they were read from, are those from the texts.
void expect_same_from_tokens(const Project& p, const std::string& when, bool from_tokens = true) {
  const Replies texts = replies(p, false);
  const Replies tokens = replies(p, true);
  EXPECT_EQ(texts.read, 0u) << when;
  EXPECT_EQ(tokens.read, from_tokens ? kQueries.size() : 0u) << when;
  ASSERT_EQ(tokens.texts.size(), texts.texts.size()) << when;
  for (std::size_t k = 0; k < texts.texts.size(); ++k)
    EXPECT_EQ(tokens.texts[k], texts.texts[k]) << when << ": " << kQueries[k].first;
}

void write_tree(Project& p) {
  p.write("a.py", "\"\"\"Émile's \\\"quoted\\\" tab\there.\"\"\"\ndef alpha():\n    pass\n");
  p.write("src/b.py", "def beta():\n    pass\n\nclass Привет:\n    pass\n");
  p.write("src/c.py", "import b\ndef gamma():\n    return b.beta()\n");
  p.write("lib/d.py", "def delta_beta():\n    \"\"\"def beta twice, def beta.\"\"\"\n");
  p.write("ui/view.ts", "export function view() {}\n");
  p.write("empty.txt", "");
  // More importers and imports than a match lists.
  for (int i = 0; i < 7; ++i) p.write("src/u" + std::to_string(i) + ".py", "import src.b\n");
  p.write("src/many.py", "import json\nimport os\nimport sys\nimport re\nimport math\nimport time\nimport io\n");
}

std::string token_file_of(const Project& p, const std::string& layer) {
  return p.manifest()["layers"][layer].value(kTokenFileKey, std::string());
}

TEST(TokenFiles, RepliesFromTheTokenFilesAreThoseOfTheTextsAfterBuildsUpdatesAndRenames) {
  Project p;
  write_tree(p);
  ASSERT_TRUE(build_index(p.root()));
  for (const auto& [layer, record] : p.manifest()["layers"].items()) {
    ASSERT_TRUE(record.contains(kTokenFileKey)) << layer;
    EXPECT_TRUE(is_token_file_name(record[kTokenFileKey].get<std::string>()));
    EXPECT_TRUE(fs::is_regular_file(qyx_dir(p.root()) / kLayerShardsDir / record[kTokenFileKey].get<std::string>()));
  }
  expect_same_from_tokens(p, "built");
  const json beta = query_index(p.root().string(), "beta", "", 8, 0).value_or(json());
  ASSERT_EQ(beta["results"][0]["path"], "src/b.py");
  EXPECT_EQ(beta["results"][0]["dependents_count"], 7);
  EXPECT_EQ(beta["results"][0]["dependents"].size(), 5u);

  struct Step {
    const char* what;
    std::function<std::vector<std::string>()> change;
  };
  const std::vector<Step> steps = {
      {"an edit", [&] { p.write("src/b.py", "def beta():\n    pass\n\ndef epsilon_beta():\n    pass\n"); return std::vector<std::string>{"src/b.py"}; }},
      {"a new file", [&] { p.write("src/e.py", "def epsilon():\n    pass\n"); return std::vector<std::string>{"src/e.py"}; }},
      {"a rename", [&] {
         fs::rename(p / "lib/d.py", p / "ui/d.py");
         return std::vector<std::string>{"lib/d.py", "ui/d.py"};
       }},
      {"a removal", [&] { fs::remove(p / "src/c.py"); return std::vector<std::string>{"src/c.py"}; }},
      {"an edit of the root layer", [&] { p.write("a.py", "def view_two():\n    pass\n"); return std::vector<std::string>{"a.py"}; }},
  };
  for (const auto& s : steps) {
    const std::vector<std::string> paths = s.change();
    // The update's token files count only the changed files' tokens: the others' come from the
    // layer's file before.
    const std::uint64_t before = testing::docs_tokenised();
    ASSERT_TRUE(update_project_index(p.root(), paths)) << s.what;
    EXPECT_LE(testing::docs_tokenised() - before, paths.size()) << s.what;
    expect_same_from_tokens(p, s.what);
  }
  // A warm view after an update takes over the segments of the layers it left and reads the rest.
  testing::reset_query_view_cache();
  (void)query_index(p.root().string(), "beta", "", 8, 0);
  p.write("ui/view.ts", "export function view_three() {}\n");
  ASSERT_TRUE(update_project_index(p.root(), {"ui/view.ts"}));
  const std::uint64_t before = token_file_docs_read();
  auto warm = query_index(p.root().string(), "view_three", "", 8, 0);
  ASSERT_TRUE(warm);
  EXPECT_EQ((*warm)["total_matches"], 1);
  EXPECT_EQ(token_file_docs_read() - before, 2u);  // the ui layer's two files
  ASSERT_TRUE(build_index(p.root(), {.force = true}));
  expect_same_from_tokens(p, "rebuilt");
}

TEST(TokenFiles, AnIndexWithoutThemIsAnsweredFromTheTextsUntilABuildWritesThem) {
  Project p;
  write_tree(p);
  ASSERT_TRUE(build_index(p.root()));
  // The index as a writer before token files left it.
  json m = p.manifest();
  for (auto& record : m["layers"]) {
    fs::remove(qyx_dir(p.root()) / kLayerShardsDir / record[kTokenFileKey].get<std::string>());
    record.erase(kTokenFileKey);
    record.erase(kTokenHashKey);
  }
  ASSERT_TRUE(core::write_atomic(index_shards_manifest_path(p.root()), core::json_compact(m)));
  forget_cached_json(IndexJsonCache::shards_manifest, p.root());
  expect_same_from_tokens(p, "without token files", false);
  // An update writes its layer's file; the others still lack theirs.
  p.write("src/b.py", "def beta_two():\n    pass\n");
  ASSERT_TRUE(update_project_index(p.root(), {"src/b.py"}));
  EXPECT_FALSE(token_file_of(p, "src").empty());
  EXPECT_TRUE(token_file_of(p, "lib").empty());
  expect_same_from_tokens(p, "one layer's token file", false);
  p.write("lib/d.py", "def delta():\n    pass\n");
  ASSERT_TRUE(build_index(p.root()));
  for (const auto& [layer, record] : p.manifest()["layers"].items()) EXPECT_TRUE(record.contains(kTokenFileKey)) << layer;
  expect_same_from_tokens(p, "after a build");
}

TEST(TokenFiles, ADamagedOneIsAnsweredFromTheTextsReportedAndRepaired) {
  for (const char* damage : {"a byte changed", "cut short", "removed"}) {
    Project p;
    write_tree(p);
    ASSERT_TRUE(build_index(p.root()));
    const fs::path file = qyx_dir(p.root()) / kLayerShardsDir / token_file_of(p, "src");
    std::string bytes = *core::read_file(file);
    if (std::string_view(damage) == "a byte changed") bytes[bytes.size() / 2] ^= 0x20;
    if (std::string_view(damage) == "cut short") bytes.resize(bytes.size() - 5);
    if (std::string_view(damage) == "removed")
      fs::remove(file);
    else
      ASSERT_TRUE(core::write_atomic(file, bytes));
    expect_same_from_tokens(p, damage, false);
    const json verify = verify_shards(p.root());
    EXPECT_FALSE(verify["ok"].get<bool>()) << damage;
    EXPECT_NE(verify["issues"].dump().find(R"("kind":"tokens")"), std::string::npos) << verify.dump();
    auto repaired = repair_index_shards(p.root());
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_TRUE((*repaired)["ok"].get<bool>()) << repaired->dump();
    EXPECT_TRUE(verify_shards(p.root())["ok"].get<bool>()) << damage;
    expect_same_from_tokens(p, std::string(damage) + ", repaired");
  }
}

// A writer killed after its token files and before the manifest: the old manifest's files are
// whole beside the new ones, and what a query answers is what the texts answer.
TEST(TokenFiles, AWriterKilledBeforeTheManifestLeavesRepliesAsTheTextsGiveThem) {
  // A full pass (forced) writes the query cache of its pass before the manifest; an update
  // leaves it.
  for (const char* command : {"build", "update"}) {
    Project p;
    write_tree(p);
    ASSERT_TRUE(build_index(p.root()));
    p.write("src/b.py", "def beta_killed():\n    pass\n");
    proc::SpawnOptions opts;
    opts.argv = {qyx::testing::aoci_cli_bin(), command, p.root().string()};
    opts.argv.push_back(std::string_view(command) == "update" ? "src/b.py" : "--force");
    opts.env = proc::current_environment();
    (*opts.env)["QYX_FAULT_POINTS"] = "index.manifest.write.pre=kill";
    auto child = proc::Child::spawn(opts);
    ASSERT_TRUE(child);
    EXPECT_EQ((*child)->wait_for(std::chrono::seconds(120)).value_or(-1), 137) << command;
    expect_same_from_tokens(p, command, std::string_view(command) == "update");
    ASSERT_TRUE(build_index(p.root()));
    expect_same_from_tokens(p, std::string(command) + ", built again");
  }
}

// Real code: the Python standard library that python3 brings, copied into a project.
TEST(TokenFiles, RepliesOnTheStandardLibraryAreThoseOfTheTexts) {
  const fs::path stdlib = "/usr/lib/python3.11";
  ASSERT_TRUE(fs::exists(stdlib / "os.py")) << "python3's standard library is missing";
  Project p;
  for (const char* sub : {"json", "email", "http", "asyncio", "unittest", "xml"})
    fs::copy(stdlib / sub, p / sub, fs::copy_options::recursive);
  for (const char* file : {"os.py", "typing.py", "abc.py", "heapq.py", "codecs.py"}) fs::copy(stdlib / file, p / file);
  ASSERT_TRUE(build_index(p.root()));
  expect_same_from_tokens(p, "the standard library");
}

}  // namespace
}  // namespace qyx::index
