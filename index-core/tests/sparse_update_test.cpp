// An update in a process that holds no index documents, made from the shards alone, against the
// same update over the whole documents on a copy of the project.
#include <gtest/gtest.h>

#include <chrono>

#include "index-core/index_build.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/shard_repair.hpp"
#include "index-core/symbol_lookup.hpp"
#include "index-core/symbol_table.hpp"
#include "index-core/tests/index_test_support.hpp"
#include "index-core/update_index.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;

void write_tree(const Project& p) {
  p.write("core/a.py", "def alpha():\n    pass\n");
  p.write("core/b.py", "import core.a\n\ndef beta():\n    pass\n");
  p.write("lib/util.py", "def util():\n    pass\n");
  p.write("lib/more.py", "import lib.util\n\ndef more():\n    pass\n");
  p.write("ui/view.ts", "import { a } from '../core/a';\nexport function view() {}\n");
  p.write("top.py", "def top():\n    pass\n");
  // Imports no file answers yet: new files come to.
  p.write("app/main.py", "import lib.helper\nimport pkg\n\ndef main():\n    pass\n");
  p.write("cs/Models/User.cs", "namespace Shop.Models {\n  public class User {}\n}\n");
  p.write("web/Program.cs", "using Shop.Models;\nusing Shop.Services;\nnamespace Shop {\n  class Program {}\n}\n");
}

// The answer without what differs from run to run and project to project: times, the pass's id, the root.
json steady(json answer) {
  for (const char* k : {"ms", "indexed_at", "lock_wait_ms", "manifest"}) answer.erase(k);
  return answer;
}
// The two projects are written apart, so their files' times may lie a second apart.
json without_file_times(json doc) {
  doc.erase("indexed_at");
  doc.erase("project");
  if (auto files = doc.find("files"); files != doc.end() && files->is_object())
    for (auto& [path, entry] : files->items())
      if (entry.is_object()) entry.erase("mtime");
  return doc;
}
// A manifest's figures but its shards' bytes: each shard's head holds the id of its pass, whose
// text is shorter when its nanoseconds end in zeros.
json steady_stats(const json& manifest) {
  json stats = manifest["stats"];
  stats.erase("shard_bytes");
  return stats;
}
json steady_doc(const fs::path& root, JsonValue (*load)(const fs::path&)) {
  testing::reset_json_file_cache();
  return without_file_times(*load(root));
}

TEST(SparseUpdate, WritesWhatTheWholePassWritesAndEveryReaderSeesTheSame) {
  struct Step {
    const char* what;
    std::vector<std::pair<std::string, std::string>> writes;  // an empty text removes the file
    std::vector<std::string> listed;
    std::pair<std::string, std::string> linked = {};  // an importer and a file it must come to link to
  };
  const std::vector<Step> steps = {
      {"an edit in place", {{"core/a.py", "def alpha_two():\n    pass\n"}}, {"core/a.py"}},
      {"an import into another layer", {{"top.py", "import lib.util\nimport core.b\n\ndef top():\n    pass\n"}}, {"top.py"}},
      {"an import dropped, one changed", {{"lib/more.py", "def more():\n    pass\n"}, {"ui/view.ts", "export function view() {}\n"}},
       {"lib/more.py", "ui/view.ts"}},
      {"nothing changed", {}, {"core/a.py"}},
      {"a file its importers lose", {{"core/a.py", ""}}, {"core/a.py"}},
      {"a removal beside an edit, one never indexed", {{"lib/util.py", ""}, {"core/b.py", "import lib.more\n"}},
       {"lib/util.py", "core/b.py", "never/was.py"}},
      {"a new file importing others", {{"core/c.py", "import core.b\nimport lib.more\n\ndef gamma():\n    pass\n"}},
       {"core/c.py"}},
      {"a new file an import named before", {{"lib/helper.py", "def helper():\n    pass\n"}}, {"lib/helper.py"},
       {"app/main.py", "lib/helper.py"}},
      {"a rename to a new path", {{"lib/helper.py", ""}, {"lib/helpers/helper.py", "def helper():\n    pass\n"}},
       {"lib/helper.py", "lib/helpers/helper.py"}, {"app/main.py", "lib/helpers/helper.py"}},
      {"a new package found by its folder", {{"pkg/__init__.py", "def package():\n    pass\n"}}, {"pkg/__init__.py"},
       {"app/main.py", "pkg/__init__.py"}},
      // A build's entries keep no namespace; an update's do.
      {"a C# file edited", {{"cs/Models/User.cs", "namespace Shop.Models {\n  public class User { int id; }\n}\n"}},
       {"cs/Models/User.cs"}},
      {"a C# file using a namespace of another layer",
       {{"web/Program.cs", "using Shop.Models;\nusing Shop.Services;\nnamespace Shop {\n  class Program { User u; }\n}\n"}},
       {"web/Program.cs"}, {"web/Program.cs", "cs/Models/User.cs"}},
      {"a new C# file in a namespace used elsewhere",
       {{"cs/Services/Billing.cs", "using Shop.Models;\nnamespace Shop.Services {\n  class Billing {}\n}\n"}},
       {"cs/Services/Billing.cs"}, {"web/Program.cs", "cs/Services/Billing.cs"}},
      {"a C# file its importers lose", {{"cs/Models/User.cs", ""}}, {"cs/Models/User.cs"}},
  };
  Project sparse, whole;
  for (const Project* p : {&sparse, &whole}) {
    write_tree(*p);
    ASSERT_TRUE(build_index(p->root()));
  }
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    json answers[2];
    int i = 0;
    for (const Project* p : {&sparse, &whole}) {
      for (const auto& [path, text] : step.writes)
        if (text.empty())
          fs::remove(*p / path);
        else
          p->write(path, text);
      testing::reset_json_file_cache();
      if (p == &whole) ASSERT_TRUE(load_aoci_json(p->root())->is_object());  // this process holds the documents
      // A process that answers queries keeps the query cache's document, not aoci.json.
      if (p == &sparse) ASSERT_TRUE(load_query_cache_json(p->root())->is_object());
      auto r = update_project_index(p->root(), step.listed);
      ASSERT_TRUE(r) << r.error();
      answers[i++] = steady(*r);
      if (r->contains("no_op") || p != &sparse) continue;
      EXPECT_TRUE(last_update_phases().contains("sparse"));
      // The query cache's document it kept is brought up to date, as a fresh reader makes it.
      const JsonValue kept = cached_current_json(IndexJsonCache::query_cache, sparse.root());
      ASSERT_TRUE(kept);
      EXPECT_EQ(without_file_times(*kept), steady_doc(sparse.root(), load_query_cache_json));
    }
    if (!answers[1].contains("no_op")) EXPECT_FALSE(last_update_phases().contains("sparse"));

    EXPECT_EQ(answers[0], answers[1]);
    if (!step.linked.first.empty()) {
      const json deps = sparse.files()[step.linked.first]["deps"];
      EXPECT_NE(std::find(deps.begin(), deps.end(), json(step.linked.second)), deps.end()) << deps.dump();
    }
    EXPECT_EQ(steady_doc(sparse.root(), load_aoci_json), steady_doc(whole.root(), load_aoci_json));
    // A fresh reader's ranked queries answer from the token files the update wrote as from the texts.
    for (const char* q : {"alpha", "beta more", "core", "", "lib"}) {
      std::string replies[2];
      for (const bool tokens : {false, true}) {
        testing::read_token_files(tokens);
        testing::reset_json_file_cache();
        testing::reset_query_view_cache();
        const std::uint64_t views = testing::token_views_made();
        auto r = query_index(sparse.root().string(), q, "", 5, 0);
        ASSERT_TRUE(r) << q << ": " << r.error();
        if (tokens) EXPECT_EQ(testing::token_views_made(), views + 1) << q;
        r->erase("age_secs");
        replies[tokens] = r->dump();
      }
      EXPECT_EQ(replies[1], replies[0]) << q;
    }
    EXPECT_EQ(steady_doc(sparse.root(), load_chunks_json), steady_doc(whole.root(), load_chunks_json));
    EXPECT_EQ(steady_doc(sparse.root(), load_query_cache_json), steady_doc(whole.root(), load_query_cache_json));
    EXPECT_EQ(steady_stats(sparse.manifest()), steady_stats(whole.manifest()));
    EXPECT_EQ(steady_stats(sparse.read_json(chunk_shards_manifest_path(sparse.root()))),
              steady_stats(whole.read_json(chunk_shards_manifest_path(whole.root()))));
    EXPECT_EQ(verify_shards(sparse.root())["ok"], true) << verify_shards(sparse.root()).dump();
    testing::reset_symbol_tables();
    EXPECT_EQ(lookup_symbols_detail(sparse.root().string(), "", 100), lookup_symbols_detail(whole.root().string(), "", 100));
  }
}

// Two new files, each its own update in a fresh process: the first reads the documents (the
// link files cannot serve), and what it writes lets the second be made from the shards alone.
void expect_whole_pass_then_sparse(const Project& p) {
  for (const std::string listed : {"core/c.py", "core/d.py"}) {
    SCOPED_TRACE(listed);
    p.write(listed, "import core.a\n\nclass Gamma:\n    pass\n");
    testing::reset_json_file_cache();
    auto r = update_project_index(p.root(), {listed});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(last_update_phases().contains("sparse"), listed == "core/d.py");
    EXPECT_EQ(p.files()[listed]["deps"], json::array({"core/a.py"}));
    for (const auto& [layer, record] : p.manifest()["layers"].items()) EXPECT_TRUE(record.contains(kLinkFileKey)) << layer;
    EXPECT_EQ(verify_shards(p.root())["ok"], true) << verify_shards(p.root()).dump();
  }
}

TEST(SparseUpdate, AnIndexWithoutLinkFilesTakesTheWholePassWhichWritesThem) {
  Project p;
  write_tree(p);
  ASSERT_TRUE(build_index(p.root()));
  // The layers' records as an index of the form before link files has them.
  json manifest = p.manifest();
  for (auto& [layer, record] : manifest["layers"].items()) {
    fs::remove(qyx_dir(p.root()) / "aoci.shards" / record[kLinkFileKey].get<std::string>());
    record.erase(kLinkFileKey);
    record.erase(kLinkHashKey);
  }
  qyx::testing::write_text(index_shards_manifest_path(p.root()), manifest.dump());
  expect_whole_pass_then_sparse(p);
}

TEST(SparseUpdate, ADamagedLinkFileIsReportedRepairedAndMeanwhileTheWholePassDecides) {
  Project p;
  write_tree(p);
  ASSERT_TRUE(build_index(p.root()));
  const std::string name = p.manifest()["layers"]["core"][kLinkFileKey];
  ASSERT_TRUE(core::write_atomic(qyx_dir(p.root()) / "aoci.shards" / name, "qyx-links 1\ncore\n"));
  const json v = verify_shards(p.root());
  EXPECT_EQ(v["issues"], json::array({{{"kind", "symbols"}, {"layer", "core"}, {"shard", name}}})) << v.dump();
  auto repaired = repair_index_shards(p.root());
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["verify_after"]["ok"], true) << repaired->dump();
  // Damaged again: an update adding a file reads the documents, and writes the layer's file anew.
  ASSERT_TRUE(core::write_atomic(qyx_dir(p.root()) / "aoci.shards" / p.manifest()["layers"]["core"][kLinkFileKey].get<std::string>(),
                                 "qyx-links 1\ncore\n"));
  expect_whole_pass_then_sparse(p);
}

}  // namespace
}  // namespace qyx::index
