// Symbol lookups, outlines and layer symbols over hand-made index documents and shards.
#include <gtest/gtest.h>

#include <chrono>

#include "common/core/time.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_writers.hpp"
#include "index-core/shard_writer.hpp"
#include "index-core/symbol_lookup.hpp"
#include "index-core/tests/index_test_support.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;

// Each entry in files is taken as it is, so a test can leave out or malform any field.
json doc_of(const json& files) { return json{{"version", 1}, {"indexed_at", core::now_rfc3339()}, {"files", files}}; }

// A null argument leaves its key out, and the json parameters accept values of the wrong type,
// such as a number for the kind. Tests use both to make damaged records.
json sym(const json& name, const json& kind = "fn", const json& line = 1) {
  json s = json::object();
  if (!name.is_null()) s["name"] = name;
  if (!kind.is_null()) s["kind"] = kind;
  if (!line.is_null()) s["line"] = line;
  return s;
}

// Keeps the reply's order, which the tests check too. The reply must be a successful one: an error
// reply has no "symbols" to read.
std::vector<std::string> names(const json& reply) {
  std::vector<std::string> out;
  for (const auto& s : reply["symbols"]) out.push_back(s["name"]);
  return out;
}

// Every project file's mtime moved before aoci.json's, so no file looks newer than the index.
void age_sources(const Project& p) {
  // An hour is well beyond the coarse time stamps of some file systems. Files lying directly in
  // .qyx keep their own times.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::recursive_directory_iterator(p.root()))
    if (e.is_regular_file() && e.path().parent_path().filename() != ".qyx") fs::last_write_time(e.path(), old);
}

TEST(SymbolLookup, AbsentBuildingAndEmpty) {
  Project p;
  EXPECT_EQ(lookup_symbols_detail(p.root().string(), "x", 5),
            (json{{"error", "index не построен"}, {"ok", false}, {"state", "absent"}}));
  EXPECT_TRUE(file_symbol_outline(p.root().string(), "a.py").empty());
  // The query cache writes null for the missing key: still no symbols_detail anywhere.
  const json bare = doc_of({{"a.py", {{"symbols", {"x"}}}}});
  ASSERT_TRUE(write_aoci_json(p.root(), bare));
  ASSERT_TRUE(write_query_cache(p.root(), build_query_cache(bare)));
  EXPECT_EQ(lookup_symbols_detail(p.root().string(), "x", 5),
            (json{{"error", "в индексе нет symbols_detail"}, {"ok", false}, {"state", "building"}}));
  fs::remove(query_cache_path(p.root()));
  // An index without files is complete, just empty, so the answer is ok with no symbols. Only
  // files that lack their details, as above, make it "building".
  ASSERT_TRUE(write_aoci_json(p.root(), doc_of(json::object())));
  EXPECT_EQ(lookup_symbols_detail(p.root().string(), "x", 5),
            (json{{"ok", true}, {"source", "aoci"}, {"symbols", json::array()}, {"truncated", false}}));
}

TEST(SymbolLookup, MatchesRecordsAndLimits) {
  Project p;
  // Records with an empty or missing name are skipped, and so is a symbols_detail that is not an
  // array. The named ones stay, with defaults for the fields that cannot be used.
  ASSERT_TRUE(write_aoci_json(
      p.root(),
      doc_of({{"a.py", {{"symbols_detail", {sym("parse_args", nullptr, -3), sym(""), sym(nullptr), sym("Зеркало", "class", 7)}}}},
              {"b.rs", {{"symbols_detail", {sym("JsonParser", "", 2.5), sym("other", 4, 9)}}}},
              {"c.go", {{"symbols_detail", "not an array"}}}})));
  const std::string root = p.root().string();
  // The query is trimmed and matched anywhere in the name without regard to case, so "parse" finds
  // JsonParser too. A negative or fractional line becomes 0. A missing kind becomes "fn", but an
  // empty one stays empty.
  const json r = lookup_symbols_detail(root, "  PARSE ", 10);
  EXPECT_EQ(r, (json{{"ok", true},
                     {"source", "aoci"},
                     {"symbols", {{{"file", "a.py"}, {"kind", "fn"}, {"line", 0}, {"name", "parse_args"}},
                                  {{"file", "b.rs"}, {"kind", ""}, {"line", 0}, {"name", "JsonParser"}}}},
                     {"truncated", false}}));
  // Full Unicode lower-casing on both sides; an empty query lists every named symbol.
  EXPECT_EQ(names(lookup_symbols_detail(root, "ЗЕРК", 10)), std::vector<std::string>{"Зеркало"});
  EXPECT_EQ(names(lookup_symbols_detail(root, "", 10)),
            (std::vector<std::string>{"parse_args", "Зеркало", "JsonParser", "other"}));
  // This is "other", stored with the number 4 as its kind: a kind that is not a string is answered
  // as "fn".
  EXPECT_EQ(lookup_symbols_detail(root, "", 10)["symbols"][3]["kind"], "fn");
  // Exactly the limit, and limit 0 (still one record): truncated.
  EXPECT_EQ(lookup_symbols_detail(root, "", 4)["truncated"], true);
  const json zero = lookup_symbols_detail(root, "", 0);
  EXPECT_EQ(names(zero), std::vector<std::string>{"parse_args"});
  EXPECT_EQ(zero["truncated"], true);
  // Files are walked in path order and records in stored order, so a smaller limit gives the
  // beginning of the full list.
  EXPECT_EQ(names(lookup_symbols_detail(root, "", 3)), (std::vector<std::string>{"parse_args", "Зеркало", "JsonParser"}));
  // A needle that only spans two stored names matches neither.
  EXPECT_EQ(names(lookup_symbols_detail(root, "argsзер", 10)), std::vector<std::string>{});
}

TEST(SymbolLookup, AFileSavedAfterTheBuildIsStaleOnlyWhenItsSymbolsAreAnswered) {
  Project p;
  p.write("a.py", "def one():\n    pass\n");
  p.write("b.py", "def two():\n    pass\n");
  age_sources(p);
  // "../<root>/b.py" names b.py too, but lexically outside the root: it is never stat'ed.
  const std::string around = "../" + p.root().filename().string() + "/b.py";
  ASSERT_TRUE(write_aoci_json(p.root(), doc_of({{around, {{"symbols_detail", {sym("far")}}}},
                                                {"a.py", {{"symbols_detail", {sym("one")}}}},
                                                {"b.py", {{"symbols_detail", {sym("two")}}}}})));
  const std::string root = p.root().string();
  EXPECT_EQ(names(lookup_symbols_detail(root, "", 10)), (std::vector<std::string>{"far", "one", "two"}));
  // Set from the index file's own time, not from the clock, so the file is newer than the index
  // however fast the test runs.
  fs::last_write_time(p / "b.py", fs::last_write_time(aoci_json_path(p.root())) + std::chrono::seconds(5));
  // One newer file among the matches turns the whole reply into an error; the symbols of the older
  // files are not given as a partial answer.
  EXPECT_EQ(lookup_symbols_detail(root, "", 10), (json{{"error", "файл новее индекса"}, {"ok", false}, {"state", "stale"}}));
  EXPECT_EQ(lookup_symbols_detail(root, "two", 10)["state"], "stale");
  // b.py holds no "one": it is not looked at.
  EXPECT_EQ(names(lookup_symbols_detail(root, "one", 10)), std::vector<std::string>{"one"});
  // The limit is reached before b.py: it is not examined.
  EXPECT_EQ(names(lookup_symbols_detail(root, "", 2)), (std::vector<std::string>{"far", "one"}));
}

TEST(SymbolLookup, QueryCacheIsReadOnlyWhenItCarriesDetails) {
  Project p;
  const json full = doc_of({{"src/a.rs", {{"symbols_detail", {sym("from_full")}}}}});
  ASSERT_TRUE(write_aoci_json(p.root(), full));
  ASSERT_TRUE(write_query_cache(p.root(), doc_of({{"src/a.rs", {{"symbols", {"x"}}}}})));
  const std::string root = p.root().string();
  // The cache lists symbols but no details, so the lookup passes it over and reads the whole
  // document. The outline below does the same; from the cache alone it would be empty.
  EXPECT_EQ(names(lookup_symbols_detail(root, "", 5)), std::vector<std::string>{"from_full"});
  ASSERT_EQ(file_symbol_outline(root, "a.rs").size(), 1u);
  // Now both documents carry details under different names, so the name returned tells which was
  // read: the cache comes first. The source is still given as "aoci".
  ASSERT_TRUE(write_query_cache(p.root(), doc_of({{"src/a.rs", {{"symbols_detail", {sym("from_query")}}}}})));
  const json r = lookup_symbols_detail(root, "", 5);
  EXPECT_EQ(names(r), std::vector<std::string>{"from_query"});
  EXPECT_EQ(r["source"], "aoci");
}

TEST(FileSymbolOutline, FirstTwelveOfTheFirstMatchingFile) {
  Project p;
  json many = json::array();
  for (int i = 0; i < 30; ++i) many.push_back(sym("s" + std::to_string(i), "fn", i));
  // Both files are called a.rs, and lib sorts before src. The line numbers equal the positions in
  // the list, so a shifted or reordered outline would show.
  ASSERT_TRUE(write_aoci_json(p.root(), doc_of({{"lib/a.rs", {{"symbols_detail", {sym("first")}}}},
                                                {"src/a.rs", {{"symbols_detail", many}}}})));
  const std::string root = p.root().string();
  // Spaces around the path are trimmed and backslashes read as slashes. A full path picks its own
  // file, even though lib/a.rs comes earlier.
  const auto outline = file_symbol_outline(root, " src\\a.rs ");
  EXPECT_EQ(outline, file_symbol_outline(root, "src/a.rs"));
  ASSERT_EQ(outline.size(), 12u);
  // The twelfth record, s11, comes back exactly as stored, without the "file" key that lookups
  // add.
  EXPECT_EQ(outline[11], many[11]);
  // A bare name: the first path in order that ends with "/" and it.
  EXPECT_EQ(file_symbol_outline(root, "a.rs"), std::vector<json>{sym("first")});
  EXPECT_TRUE(file_symbol_outline(root, "pp.rs").empty());
}

// Layer shards as the build writes them, and damaged ones.
struct LayerSymbols : ::testing::Test {
  Project p;
  std::string root;
  void SetUp() override {
    root = p.root().string();
    // The src layer covers the usual cases: a plain record, one with defaults to fill in, one
    // without a name. The file in "other" has no symbols_detail at all, which is not the same as
    // an empty list.
    write({{"src/a.py", {{"layer", "src"}, {"symbols_detail", {sym("parse_args"), sym("JsonParser", nullptr, -1), sym("")}}}},
           {"src/b.py", {{"layer", "src"}, {"symbols_detail", {sym("tail", "", 4)}}}},
           {"web/x.js", {{"layer", "web"}, {"symbols_detail", {sym("render")}}}},
           {"other/z.py", {{"layer", "other"}}}});
  }
  // The index and the shards come from one document, so a shard's answer and the fallback's can be
  // compared. It returns void because gtest's ASSERT macros need that, and a failure here during
  // SetUp keeps the test body from running.
  void write(const json& files) {
    const json doc = doc_of(files);
    ASSERT_TRUE(write_aoci_json(p.root(), doc));
    ASSERT_TRUE(write_index_shards(p.root(), doc, "build", json::object()));
  }
  // Names the file by the layer's stem, as the writer does, whatever the manifest says.
  fs::path shard(const std::string& layer) { return qyx_dir(p.root()) / "aoci.shards" / (shard_file_stem(layer) + ".json"); }
};

TEST_F(LayerSymbols, ReadsTheLayersShard) {
  // "files" counts the files in the shard, not those with a match: both are counted, though only
  // src/a.py has one.
  const json r = layer_symbols(root, " src ", "PARSE", 50);
  EXPECT_EQ(r, (json{{"files", 2},
                     {"layer", "src"},
                     {"layers_read", 1},
                     {"ok", true},
                     {"shard", "src.json"},
                     {"source", "aoci"},
                     {"symbols", {{{"file", "src/a.py"}, {"kind", "fn"}, {"line", 1}, {"name", "parse_args"}},
                                  {{"file", "src/a.py"}, {"kind", "fn"}, {"line", 0}, {"name", "JsonParser"}}}},
                     {"truncated", false}}));
  EXPECT_EQ(names(layer_symbols(root, "src", "   ", 50)), (std::vector<std::string>{"parse_args", "JsonParser", "tail"}));
  const json one = layer_symbols(root, "src", "", 0);
  EXPECT_EQ(names(one), std::vector<std::string>{"parse_args"});
  EXPECT_EQ(one["truncated"], true);
  // The layer has exactly three named symbols, so nothing is missing, yet reaching the limit
  // already counts as truncated.
  EXPECT_EQ(layer_symbols(root, "src", "", 3)["truncated"], true);
  // The shard was found and read, but none of its files has details, so the state is "building"
  // and not an empty answer.
  EXPECT_EQ(layer_symbols(root, "other", "", 5),
            (json{{"error", "в shard нет symbols_detail"}, {"layer", "other"}, {"ok", false}, {"state", "building"}}));
  // An empty layer is the whole-index lookup, unchanged.
  EXPECT_EQ(layer_symbols(root, "  ", "render", 5), lookup_symbols_detail(root, "render", 5));
}

TEST_F(LayerSymbols, EmptyShardAndTheStemNameInReplies) {
  json manifest = p.manifest();
  // web.json is still in place with "render" in it, so an empty answer shows that the file named
  // in the manifest was read.
  ASSERT_TRUE(write_file_atomic(qyx_dir(p.root()) / "aoci.shards" / "renamed.json",
                                json{{"version", 2}, {"layer", "web"}, {"files", json::object()}}.dump()));
  manifest["layers"]["web"]["shard"] = "renamed.json";
  ASSERT_TRUE(write_file_atomic(index_shards_manifest_path(p.root()), manifest.dump()));
  const json r = layer_symbols(root, "web", "", 5);
  // A shard without files is a valid empty answer, unlike one whose files lack their details. The
  // reply still gives the layer's stem name, not the name from the manifest.
  EXPECT_EQ(r["files"], 0);
  EXPECT_EQ(r["symbols"], json::array());
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["shard"], "web.json");
}

TEST_F(LayerSymbols, MissingShardFallsBackAndACorruptOneAsksForRepair) {
  fs::remove(shard("web"));
  // The whole index answers instead, cut down to the layer, and the reply says so with "fallback"
  // and "all" as the layers read.
  const json fb = layer_symbols(root, "web", "", 50);
  EXPECT_EQ(fb["fallback"], true);
  EXPECT_EQ(fb["layers_read"], "all");
  EXPECT_EQ(fb["layer"], "web");
  EXPECT_EQ(names(fb), std::vector<std::string>{"render"});
  // A manifest shard name that leaves the shard folder: missing, so the fallback as well.
  json manifest = p.manifest();
  manifest["layers"]["src"]["shard"] = "../aoci.json";
  ASSERT_TRUE(write_file_atomic(index_shards_manifest_path(p.root()), manifest.dump()));
  // With the shard's usual file gone as well, the symbols can only come from the fallback.
  fs::remove(shard("src"));
  EXPECT_EQ(names(layer_symbols(root, "src", "", 50)), (std::vector<std::string>{"parse_args", "JsonParser", "tail"}));

  // A damaged shard gets no fallback, although the whole index is there and could answer. The
  // error gives the shard's path and the call that rebuilds it.
  qyx::testing::write_text(shard("other"), "{broken");
  EXPECT_EQ(layer_symbols(root, "other", "", 5),
            (json{{"detail", shard("other").string()},
                  {"error", "shard слоя битый"},
                  {"hint", "вызови repair_shards, чтобы пересобрать shards из aoci.json"},
                  {"layer", "other"},
                  {"ok", false},
                  {"state", "corrupt_shard"}}));
  // A failed lookup comes back unchanged, without "fallback".
  fs::remove(aoci_json_path(p.root()));
  // web's shard has been missing since the start of this test, so the call goes to the whole
  // index. That is gone now too, and the fixture wrote no query cache.
  EXPECT_EQ(layer_symbols(root, "web", "", 5), (json{{"error", "index не построен"}, {"ok", false}, {"state", "absent"}}));
}

TEST(RetainSymbolsOfLayer, KeepsTheLayersFilesInOrder) {
  // The list is filtered in place. A record whose file is missing or not a string belongs to no
  // named layer, so it goes here together with web/b and top.
  json s = json::array({{{"file", "src/a"}}, {{"file", 3}}, {{"file", "web/b"}}, {{"file", "src/c"}}, json::object(), {{"file", "top"}}});
  retain_symbols_of_layer(s, "src");
  EXPECT_EQ(s, (json::array({{{"file", "src/a"}}, {{"file", "src/c"}}})));
  // A file that is not a string counts as "(root)", as an empty path does, so the record that was
  // dropped for "src" is kept here.
  json r = json::array({{{"file", "top"}}, {{"file", 3}}});
  retain_symbols_of_layer(r, "(root)");
  EXPECT_EQ(r, (json::array({{{"file", "top"}}, {{"file", 3}}})));
}

}  // namespace
}  // namespace qyx::index
