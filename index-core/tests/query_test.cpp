#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <map>
#include <chrono>
#include <cmath>
#include <latch>
#include <thread>

#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/core/time.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_freshness.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/query_scoring.hpp"
#include "index-core/query_view.hpp"
#include "index-core/token_file.hpp"
#include "index-core/update_index.hpp"
#include "index-core/tests/index_test_support.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;

json query_ok(const Project& p, const std::string& q, const std::string& layer = "", std::uint64_t limit = 8,
              std::uint64_t offset = 0) {
  auto r = query_index(p.root().string(), q, layer, limit, offset);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : json();
}

std::vector<std::string> paths_of(const json& reply) {
  std::vector<std::string> out;
  for (const auto& m : reply["results"]) out.push_back(m["path"]);
  return out;
}

std::vector<std::string> paths_of(const std::vector<json>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m["path"]);
  return out;
}

constexpr auto kRefreshBound = std::chrono::seconds(60);

// A view of hand-made entries, prepared as a query prepares it.
std::shared_ptr<const PreparedView> view_of(const json& files) { return prepare_query_view(files, "t"); }

double python_value(const std::string& expr) {
  return std::stod(qyx::testing::command_output("python3 -c 'import math\nprint(repr(" + expr + "))'"));
}

TEST(QueryReply, ACyrillicQueryFindsItsLatinSpellingWithTheWholeReply) {
  Project p;
  p.write("greet.py", "def privet():\n    pass\n");
  p.write("other.py", "def x1():\n    pass\n");
  json r = query_ok(p, "привет");
  const std::string at = r["indexed_at"];
  EXPECT_TRUE(core::parse_rfc3339(at)) << at;
  EXPECT_EQ(core::json_compact(r),
            R"j({"has_more":false,"indexed_at":")j" + at +
                R"j(","layer":"","limit":8,"matches":1,"offset":0,"ok":true,"project":")j" + p.root().string() +
                R"j(","query":"привет","results":[{"dependents":[],"dependents_count":0,"deps":[],"deps_count":0,)j"
                R"j("doc":"","ext":"py","imports":[],"imports_count":0,"layer":"(root)","path":"greet.py",)j"
                R"j("score":0.93,"symbols":["privet"]}],"scoring":"bm25","source":"query_cache","total_index":2,)j"
                R"j("total_matches":1})j");
}

TEST(QueryScoring, Bm25ValuesAgreeWithAPlainComputation) {
  // Tokens: a.rs -> rs rs alpha beta (4), b.rs -> rs rs alpha (3), c.rs -> rs rs (2); avgdl 3.
  auto v = view_of(json{{"a.rs", {{"symbols", {"alpha", "beta"}}}}, {"b.rs", {{"symbols", {"alpha"}}}}, {"c.rs", json::object()}});
  EXPECT_DOUBLE_EQ(v->avg_doc_len, 3.0);
  auto score = [&](const std::string& q, std::size_t i) {
    auto [m, total] = score_index_matches(*v, q, 10, 0);
    return m.at(i)["score"].get<double>();
  };
  auto bm25 = [](const char* tf, const char* df, const char* dl) {
    return python_value(std::string("round(") + tf + "*2.2*math.log((3-" + df + "+0.5)/(" + df + "+0.5)+1)/(" + tf +
                        "+(" + dl + "/3*0.75+0.25)*1.2), 2)");
  };
  EXPECT_DOUBLE_EQ(score("alpha", 0), bm25("1", "2", "3"));  // b.rs, the shorter doc, first
  EXPECT_DOUBLE_EQ(score("alpha", 1), bm25("1", "2", "4"));
  EXPECT_DOUBLE_EQ(score("beta", 0), bm25("1", "1", "4"));
  EXPECT_DOUBLE_EQ(score("rs", 2), bm25("2", "3", "4"));
}

TEST(QueryScoring, AnalysisOfQueries) {
  PreparedView empty;
  struct Case {
    std::string query;
    std::vector<std::string> terms, phrases;
  };
  for (const Case& c : std::vector<Case>{
           {"Привет мир", {"mir", "privet", "мир", "привет"}, {}},
           {"щи", {"schi", "щи"}, {}},
           {"объём", {"obem", "объём"}, {}},
           {"файл_v2", {"fayl_v2", "файл_v2"}, {}},
           {"Hello", {"hello"}, {}},
           {"я", {"ya", "я"}, {}},
           {"ъ", {"ъ"}, {}},
           {"a - b", {}, {}},
           {"", {}, {}},
           {R"("open file" reader)", {"file", "open", "reader"}, {"open file"}},
           {R"(foo "bar)", {"bar", "foo"}, {}},
           {R"(" Big  One ")", {"big", "one"}, {"big  one"}},
       }) {
    QueryAnalysis a = analyze_query(c.query, empty);
    EXPECT_EQ(a.terms, c.terms) << c.query;
    EXPECT_EQ(a.phrases, c.phrases) << c.query;
    EXPECT_EQ(a.unknown_terms, a.terms) << c.query;
  }
  EXPECT_TRUE(analyze_query(std::string(61, 'x'), empty).terms.empty());
}

TEST(QueryScoring, BonusesHitRuleOrderAndMatchObjects) {
  json imports = json::array();
  for (int i = 0; i < 7; ++i) imports.push_back("m" + std::to_string(i));
  auto v = view_of(json{{"src/b.rs", {{"symbols", {"authorize"}}, {"ext", "rs"}, {"imports", imports}}},
                        {"src/a.rs", {{"symbols", {"authorize"}}, {"doc", "open file reader"}}},
                        {"lib", {{"symbols", {"qz"}}}},
                        {"lib/x", {{"symbols", {"qz"}}}},
                        {"odd", "not an object"}});
  // No terms and no phrases: everything at 0.1 in path order.
  for (const char* q : {"", "a - b"}) {
    auto [m, total] = score_index_matches(*v, q, 10, 0);
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(paths_of(m), (std::vector<std::string>{"lib", "lib/x", "odd", "src/a.rs", "src/b.rs"}));
    EXPECT_EQ(m[0]["score"], 0.1);
  }
  {  // "auth" is no token anywhere: 0.8 wherever it is inside the text; equal scores in path order.
    auto [m, total] = score_index_matches(*v, "auth", 10, 0);
    EXPECT_EQ(paths_of(m), (std::vector<std::string>{"src/a.rs", "src/b.rs"}));
    EXPECT_EQ(m[0]["score"], 0.8);
    EXPECT_EQ(score_index_matches(*v, "au", 10, 0).second, 0u);  // two letters earn nothing
  }
  {  // Equal BM25 scores: lib before lib/x.
    auto [m, total] = score_index_matches(*v, "qz", 10, 0);
    EXPECT_EQ(paths_of(m), (std::vector<std::string>{"lib", "lib/x"}));
  }
  {  // A phrase filters and adds 2.0.
    auto [m, total] = score_index_matches(*v, R"("open file")", 10, 0);
    EXPECT_EQ(paths_of(m), std::vector<std::string>{"src/a.rs"});
    const double words = score_index_matches(*v, "open file", 10, 0).first.at(0)["score"];
    EXPECT_NEAR(m[0]["score"].get<double>(), words + 2.0, 0.011);
    auto [m2, total2] = score_index_matches(*v, R"("open file" reader)", 10, 0);
    EXPECT_EQ(paths_of(m2), std::vector<std::string>{"src/a.rs"});
    EXPECT_GT(m2[0]["score"].get<double>(), 2.0);
  }
  {  // Match objects: the first 5 imports and the count; missing values as null, [] and 0.
    auto [m, total] = score_index_matches(*v, "", 10, 0);
    const json& b = m[4];
    EXPECT_EQ(b["imports"], json({"m0", "m1", "m2", "m3", "m4"}));
    EXPECT_EQ(b["imports_count"], 7);
    EXPECT_EQ(b["ext"], "rs");
    const json& a = m[3];
    EXPECT_TRUE(a["ext"].is_null());
    EXPECT_EQ(a["deps"], json::array());
    EXPECT_EQ(a["deps_count"], 0);
    const json& odd = m[2];
    EXPECT_TRUE(odd["symbols"].is_null());
    EXPECT_EQ(odd["dependents"], json::array());
    EXPECT_EQ(odd["layer"], "");
  }
}

TEST(QueryScoring, PagingAndRounding) {
  json files = json::object();
  for (int i = 0; i < 25; ++i) files["f" + std::to_string(100 + i)] = json{{"symbols", {"common"}}};
  auto v = view_of(files);
  struct Case {
    std::uint64_t offset, limit, page;
    bool more;
  };
  for (const Case& c : {Case{0, 10, 10, true}, Case{20, 10, 5, false}, Case{30, 10, 0, false}}) {
    auto [m, total] = score_index_matches(*v, "common", c.limit, c.offset);
    EXPECT_EQ(total, 25u);
    EXPECT_EQ(m.size(), c.page) << c.offset;
    json r = build_query_response("/p", "common", "", c.limit, c.offset, m, total, "t", 25, "aoci");
    EXPECT_EQ(r["has_more"], c.more) << c.offset;
    EXPECT_EQ(r["matches"], c.page);
    EXPECT_EQ(r["total_matches"], 25);
  }
  EXPECT_EQ(std::round(2.4567 * 100.0) / 100.0, 2.46);
  EXPECT_EQ(std::round(0.125 * 100.0) / 100.0, 0.13);  // halves away from zero
}

TEST(QueryEngine, TokensOfTheSearchText) {
  const std::string long_run(61, 'q');
  auto v = view_of(json{{"x.py", {{"symbols", {"Foo_BAR9", "k", long_run, "é", "one-two", "three.four"}}}}});
  const PreparedDoc& doc = *v->docs_in_path_order().at(0);
  EXPECT_EQ(doc.term_freq("foo_bar9"), 1u);
  EXPECT_EQ(doc.term_freq("py"), 2u);  // the path counts twice
  for (const char* t : {"one", "two", "three", "four"}) EXPECT_EQ(doc.term_freq(t), 1u) << t;
  for (const std::string& t : {std::string("k"), long_run, std::string("é"), std::string("x")})
    EXPECT_EQ(doc.term_freq(t), 0u) << t;
  EXPECT_EQ(doc.token_count, 7u);
  EXPECT_EQ(join_json_strings(json{"a", 1, "b"}), "a b ");
  EXPECT_EQ(join_json_strings(json("a")), "");
}

TEST(QueryEngine, LimitAndOffsetAreClamped) {
  Project p;
  p.write("a.py", "def alpha():\n    pass\n");
  EXPECT_EQ(query_ok(p, "", "", 0)["limit"], 1);
  EXPECT_EQ(query_ok(p, "", "", 250)["limit"], 100);
  EXPECT_EQ(query_ok(p, "", "", 8, 2'000'000)["offset"], 1'000'000);
}

TEST(Rfc3339, ParsesOffsetsAndRefusesOtherText) {
  using namespace std::chrono;
  const core::UtcTime t{1714557600, 0};  // 2024-05-01T10:00:00Z
  EXPECT_EQ(core::parse_rfc3339("2024-05-01T10:00:00+00:00"), t);
  EXPECT_EQ(core::parse_rfc3339("2024-05-01T13:00:00+03:00"), t);
  EXPECT_EQ(core::parse_rfc3339("2024-05-01T10:30:00.5+00:30"), (core::UtcTime{t.seconds, 500'000'000}));
  EXPECT_EQ(core::parse_rfc3339("2024-05-01T09:00:00z"), (core::UtcTime{t.seconds - 3600, 0}));
  EXPECT_EQ(core::parse_rfc3339("9999-12-31T23:59:59Z"), (core::UtcTime{253402300799, 0}));
  const auto now = system_clock::now();
  const auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  EXPECT_EQ(core::parse_rfc3339(core::rfc3339_utc(now)),
            (core::UtcTime{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)}));
  for (const char* bad : {"", "yesterday", "2024-05-01T10:00:00", "2024-02-30T10:00:00Z", "2024-05-01T10:00:00+0300",
                          "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00Zx"})
    EXPECT_FALSE(core::parse_rfc3339(bad)) << bad;
}

// Replaces one key of an index JSON file on disk, as another writer would.
void rewrite_json(const fs::path& file, const std::function<void(json&)>& change) {
  json doc = Project::read_json(file);
  change(doc);
  qyx::testing::write_text(file, doc.dump());
}

std::uint64_t lookups() {
  json s = cache_stats_json();
  return s["hits"].get<std::uint64_t>() + s["misses"].get<std::uint64_t>();
}

TEST(QueryEngine, AMissingIndexIsBuiltFirstAndAnOldOneAnswersWithItsAge) {
  Project p;
  p.write("a.py", "def alpha():\n    pass\n");
  const json first = query_ok(p, "alpha");  // no index yet: built, then answered
  EXPECT_EQ(first["total_index"], 1);
  EXPECT_FALSE(first.contains("age_secs"));
  // An index time long past or unreadable: the index there is answers, saying it is old.
  for (const char* at : {"2000-01-01T00:00:00+00:00", "not a time"}) {
    rewrite_json(query_cache_path(p.root()), [&](json& d) { d["indexed_at"] = at; });
    const json r = query_ok(p, "alpha");
    EXPECT_EQ(r["indexed_at"], at);
    EXPECT_EQ(paths_of(r), std::vector<std::string>{"a.py"});
    EXPECT_GT(r["age_secs"].get<std::uint64_t>(), 31u) << at;
    EXPECT_EQ(r["refreshing"], true) << at;
    ASSERT_TRUE(testing::wait_index_refresh_idle(p.root(), kRefreshBound));
  }
  // A build time in the future is no reason to refresh.
  rewrite_json(query_cache_path(p.root()), [&](json& d) { d["indexed_at"] = "2999-01-01T00:00:00+00:00"; });
  const json future = query_ok(p, "alpha");
  EXPECT_EQ(future["indexed_at"], "2999-01-01T00:00:00+00:00");
  EXPECT_FALSE(future.contains("refreshing"));

  auto missing = query_index((p / "nope").string(), "x", "", 8, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "project не найден: " + (p / "nope").string());
}

TEST(QueryEngine, ALockHeldElsewhereKeepsTheIndexOnDiskAndFailsWithoutOne) {
  Project p;
  p.write("a.py", "def alpha():\n    pass\n");
  {
    auto holder = testing::hold_index_lock(p.root());
    ASSERT_TRUE(holder);
    auto r = query_index(p.root().string(), "alpha", "", 8, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "index.lock занят: " + p.root().string());
  }
  const std::string at = query_ok(p, "alpha")["indexed_at"];
  p.write(".qyx/index.dirty.json", "{}");
  auto holder = testing::hold_index_lock(p.root());
  ASSERT_TRUE(holder);
  const json r = query_ok(p, "alpha");
  EXPECT_EQ(r["indexed_at"], at);
  EXPECT_EQ(paths_of(r), std::vector<std::string>{"a.py"});
  EXPECT_EQ(r["refreshing"], true);
  holder.reset();
  EXPECT_TRUE(testing::wait_index_refresh_idle(p.root(), kRefreshBound));
}

TEST(QueryEngine, TheFastPathAndTheViewCache) {
  Project p;
  p.write("a.py", "def alpha():\n    pass\n");
  p.write("src/b.py", "def beta():\n    pass\n");
  testing::reset_query_view_cache();
  const json first = query_ok(p, "alpha");
  const std::uint64_t before = lookups();
  const json second = query_ok(p, "alpha");
  EXPECT_EQ(lookups(), before);  // neither loaded nor prepared
  EXPECT_EQ(second, first);
  EXPECT_EQ(testing::query_view_cache_size(), 1u);

  // Layers without a shard file have keys of their own; the sixth key empties the cache.
  fs::remove_all(qyx_dir(p.root()) / kLayerShardsDir);
  for (int i = 2; i <= 5; ++i) query_ok(p, "x", "none" + std::to_string(i));
  EXPECT_EQ(testing::query_view_cache_size(), 5u);
  const json empty_layer = query_ok(p, "x", "none6");
  EXPECT_EQ(testing::query_view_cache_size(), 1u);
  EXPECT_EQ(empty_layer["total_index"], 0);
  EXPECT_EQ(empty_layer["results"], json::array());

  // Eight threads share one view and score as one thread does.
  testing::reset_query_view_cache();
  const json alone = query_ok(p, "beta");
  testing::reset_query_view_cache();
  std::vector<json> replies(8);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) replies[t] = query_ok(p, "beta");
      });
  }
  for (const auto& r : replies) EXPECT_EQ(r, alone);
  EXPECT_EQ(testing::query_view_cache_size(), 1u);
}

TEST(QueryEngine, LayerQueriesReadTheirShardOrTheFilteredQueryCache) {
  Project p;
  p.write("a.py", "def alpha():\n    pass\n");
  p.write("src/b.py", "def beta():\n    pass\n");
  p.write("src/c.py", "def gamma():\n    pass\n");
  testing::reset_query_view_cache();
  const json shard = query_ok(p, "beta", "src");
  EXPECT_EQ(shard["source"], "shard");
  EXPECT_EQ(shard["total_index"], 2);
  EXPECT_EQ(paths_of(shard), std::vector<std::string>{"src/b.py"});
  EXPECT_EQ(query_ok(p, "beta", "")["source"], "query_cache");  // an empty layer is no layer

  // Shards of version 1: the stem-named file, called "legacy_shard" on the fast path.
  const fs::path manifest = index_shards_manifest_path(p.root());
  rewrite_json(manifest, [](json& m) { m["index_version"] = 1; });
  EXPECT_EQ(query_ok(p, "beta", "src")["source"], "shard");
  const json legacy = query_ok(p, "beta", "src");
  EXPECT_EQ(legacy["source"], "legacy_shard");
  EXPECT_EQ(paths_of(legacy), std::vector<std::string>{"src/b.py"});
  // A manifest's shard name that leaves the folder is never opened: the stem-named file serves.
  p.write("x.json", R"({"files":{"evil.py":{"layer":"src","symbols":["beta"]}},"indexed_at":"2999-01-01T00:00:00+00:00"})");
  rewrite_json(manifest, [](json& m) {
    m["index_version"] = 2;
    m["layers"]["src"]["shard"] = "../../x.json";
  });
  testing::reset_query_view_cache();
  EXPECT_EQ(paths_of(query_ok(p, "beta", "src")), std::vector<std::string>{"src/b.py"});
  EXPECT_TRUE(read_layer_shard(p.root(), "src").has_value());
  EXPECT_FALSE((*read_layer_shard(p.root(), "src"))->at("files").contains("evil.py"));
  // No shard at all: the query cache filtered by the layer.
  fs::remove(qyx_dir(p.root()) / kLayerShardsDir / (shard_file_stem("src") + ".json"));
  const json filtered = query_ok(p, "beta", "src");
  EXPECT_EQ(filtered["source"], "query_cache");
  EXPECT_EQ(filtered["total_index"], 2);
  EXPECT_EQ(paths_of(filtered), std::vector<std::string>{"src/b.py"});

  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(is_plain_shard_name(bad)) << bad;
  EXPECT_FALSE(is_plain_shard_name(std::string_view("a\0b", 3)));
  EXPECT_TRUE(is_plain_shard_name("src-1234.json"));
}

// Everything a view holds, in one text: two views that print alike score every query alike.
std::string view_dump(const PreparedView& v) {
  std::string out = v.indexed_at + "|" + json(v.avg_doc_len).dump() + "\n";
  std::map<std::string, std::uint64_t> df;
  for (const PreparedDoc* d : v.docs_in_path_order()) {
    std::map<std::string, std::uint32_t> tf;
    for (const auto& t : d->token_list) tf[std::string(d->token(t))] = t.count;
    for (const auto& [t, n] : tf) df[t] = v.doc_freq(t);
    out += d->path + "|" + d->layer + "|" + d->text + "|" + d->entry + "|" + json(tf).dump() + "|" +
           std::to_string(d->token_count) + "\n";
  }
  return out + json(df).dump();
}

TEST(QueryEngine, AViewPreparedFromThePreviousOneIsTheViewPreparedAfresh) {
  const json base = {{"a.py", {{"layer", "(root)"}, {"symbols", {"alpha", "shared"}}, {"ext", "py"}, {"n", 1}}},
                     {"src/b.py", {{"layer", "src"}, {"symbols", {"beta", "shared"}}, {"doc", "the beta"}}},
                     {"src/c.py", {{"layer", "src"}, {"symbols", {"gamma"}}, {"keywords", {"kw"}}}},
                     {"src/d.py", {{"layer", "src"}, {"symbols", {"delta"}}, {"score", 0.0}}}};
  const auto previous = prepare_query_view(base, "t1");
  // Each change, and the paths whose docs must be tokenised again.
  const std::vector<std::pair<std::function<void(json&)>, std::vector<std::string>>> cases = {
      {[](json& f) { f["src/b.py"]["symbols"] = {"beta2"}; }, {"src/b.py"}},  // beta, shared lose a doc
      {[](json& f) { f["src/b.py"]["doc"] = "other words"; }, {"src/b.py"}},
      {[](json& f) { f["src/c.py"]["keywords"] = {"kw2"}; }, {"src/c.py"}},  // kw leaves doc_freq
      {[](json& f) { f["a.py"]["layer"] = "src"; }, {"a.py"}},
      {[](json& f) { f["a.py"]["ext"] = "pyi"; }, {"a.py"}},              // not in the text, in the reply
      {[](json& f) { f["a.py"]["n"] = 1.0; }, {}},  // a member neither the reply nor the search text reads
      {[](json& f) { f["a.py"]["imports"] = {"os"}; }, {"a.py"}},
      {[](json& f) { f["src/d.py"]["score"] = -0.0; }, {}},
      {[](json& f) { f.erase("src/c.py"); }, {}},
      {[](json& f) { f["src/bb.py"] = {{"layer", "src"}, {"symbols", {"beta", "new"}}}; }, {"src/bb.py"}},
      {[](json& f) { f = json{{"z.py", json::object()}}; }, {"z.py"}},  // nothing in common
      {[](json&) {}, {}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    json files = base;
    cases[c].first(files);
    const auto incremental = prepare_query_view(files, "t2", previous.get());
    const auto afresh = prepare_query_view(files, "t2");
    EXPECT_EQ(view_dump(*incremental), view_dump(*afresh)) << c;
    for (const char* q : {"beta", "shared kw", "alpha", "\"the beta\"", "gam", "new", ""})
      EXPECT_EQ(score_index_matches(*incremental, q, 10, 0), score_index_matches(*afresh, q, 10, 0)) << c << q;
    // The docs of unchanged entries are the previous ones, the others are new.
    const auto previous_docs = previous->docs_in_path_order();
    for (const PreparedDoc* d : incremental->docs_in_path_order()) {
      const bool changed = std::ranges::find(cases[c].second, d->path) != cases[c].second.end();
      const bool shared = std::ranges::any_of(previous_docs, [&](const PreparedDoc* p) { return p == d; });
      EXPECT_EQ(shared, !changed) << c << " " << d->path;
    }
  }
}

// One reply per query, each from a view made after the last change from the one before it,
// then from a view prepared from nothing: they are the same.
TEST(QueryEngine, AfterEachUpdateTheFirstQueryTokenisesOnlyTheChangedFilesAndAnswersAsAfresh) {
  Project p;
  p.write("a.py", "def alpha():\n    pass\n");
  p.write("src/b.py", "def beta():\n    pass\n");
  p.write("src/c.py", "def gamma():\n    pass\n");
  p.write("lib/d.py", "def delta_beta():\n    pass\n");
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"beta", ""}, {"beta", "src"}, {"gamma alpha", ""}, {"gamma", "src"}, {"epsilon", ""}, {"", "src"}, {"", ""}};
  auto replies = [&] {
    std::vector<json> out;
    for (const auto& [q, layer] : queries) out.push_back(query_ok(p, q, layer));
    return out;
  };
  testing::reset_query_view_cache();
  (void)replies();
  const std::vector<std::function<std::string()>> updates = {
      [&] { p.write("src/b.py", "def beta():\n    pass\n\ndef epsilon():\n    pass\n"); return "src/b.py"; },
      [&] { p.write("src/e.py", "def epsilon_beta():\n    pass\n"); return "src/e.py"; },
      [&] { fs::remove(p / "src/c.py"); return "src/c.py"; },
      [&] { p.write("a.py", "def alpha():\n    pass\n\ndef gamma():\n    pass\n"); return "a.py"; },
  };
  for (std::size_t u = 0; u < updates.size(); ++u) {
    const std::string changed = updates[u]();
    ASSERT_TRUE(update_project_index(p.root(), {changed})) << u;
    const std::uint64_t before = testing::docs_tokenised();
    const std::vector<json> incremental = replies();
    // A view for the whole index and one for the layer, each of at most the one changed file.
    EXPECT_LE(testing::docs_tokenised() - before, 2u) << u;
    testing::reset_query_view_cache();
    const std::vector<json> afresh = replies();
    for (std::size_t q = 0; q < queries.size(); ++q)
      EXPECT_EQ(core::json_compact(incremental[q]), core::json_compact(afresh[q])) << u << " " << queries[q].first;
  }
}

// The replies read straight from the index's texts are those of the views prepared from the
// parsed documents (the query cache with the updates' shards laid over it, a layer's shard), on
// entries of every shape the texts can hold, after each of a row of updates.
TEST(QueryEngine, RepliesFromTheTextsAreThoseOfTheParsedDocuments) {
  Project p;
  p.write("a.py", "\"\"\"Émile's \\\"quoted\\\" tab\there.\"\"\"\ndef alpha_ö():\n    pass\n");
  p.write("src/b.py", "def beta():\n    pass\n\nclass Привет:\n    pass\n");
  p.write("src/c.js", "// c\nexport function gamma() {}\nimport x from './b';\n");
  p.write("lib/d.py", "import os\nimport src.b\ndef delta_beta():\n    pass\n");
  for (int i = 0; i < 30; ++i) p.write("many/m" + std::to_string(i) + ".py", "def beta" + std::to_string(i) + "():\n    pass\n");
  const std::vector<std::string> queries = {"beta", "alpha", "привет", "\"def\"", "gam", "émile quoted", "", "ö",
                                            "beta1 many", "zzz"};
  auto expect_same = [&](const std::string& when) {
    for (const std::string layer : {"", "src", "many", "lib"}) {
      // The reference: the parsed document the query reads, prepared as before.
      json files;
      std::string at;
      if (layer.empty()) {
        const json doc = *load_query_cache_json(p.root());
        files = doc["files"];
        at = doc["indexed_at"];
      } else {
        const json shard = **read_layer_shard(p.root(), layer);
        files = shard["files"];
        at = shard["indexed_at"];
      }
      const auto reference = prepare_query_view(files, at);
      for (const auto& q : queries)
        for (std::uint64_t offset : {0u, 3u}) {
          const json r = query_ok(p, q, layer, 5, offset);
          auto [matches, total] = score_index_matches(*reference, q, 5, offset);
          EXPECT_EQ(r["results"], json(matches)) << when << " [" << layer << "] " << q;
          EXPECT_EQ(r["total_matches"], total) << when << " [" << layer << "] " << q;
          EXPECT_EQ(r["total_index"], reference->doc_count) << when << " [" << layer << "] " << q;
          EXPECT_EQ(r["indexed_at"], reference->indexed_at) << when;
        }
    }
  };
  ASSERT_TRUE(build_index(p.root()));
  // The writers' texts are what the scan reads (else the queries would parse them whole).
  for (const fs::path& f : {query_cache_path(p.root()), aoci_json_path(p.root())})
    EXPECT_TRUE(scan_index_text(*core::read_file(f)).has_value()) << f;
  testing::reset_query_view_cache();
  expect_same("built");
  const std::vector<std::function<std::string()>> updates = {
      [&] { p.write("src/b.py", "def beta():\n    pass\n\ndef epsilon_beta():\n    pass\n"); return "src/b.py"; },
      [&] { p.write("many/m3.py", "def beta3_new():\n    pass\n"); return "many/m3.py"; },
      [&] { fs::remove(p / "src/c.js"); return "src/c.js"; },
      [&] { p.write("lib/e.py", "def \u00e9t\u00e9():\n    pass\n"); return "lib/e.py"; },
  };
  for (std::size_t u = 0; u < updates.size(); ++u) {
    const std::string changed = updates[u]();
    ASSERT_TRUE(update_project_index(p.root(), {changed})) << u;
    expect_same("after update " + std::to_string(u));
  }
}

// Eight threads that miss at once read the index and tokenise its files (or read them from the
// token files) once, and share the view.
TEST(QueryEngine, QueriesMissingAtOnceShareOneReading) {
  Project p;
  for (int i = 0; i < 400; ++i) p.write("m" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".py", "def fn" + std::to_string(i) + "():\n    pass\n");
  query_ok(p, "fn1");
  for (const std::string layer : {"", "m3"}) {
    testing::reset_query_view_cache();
    const std::uint64_t before = testing::docs_tokenised() + token_file_docs_read();
    std::vector<json> replies(8);
    {
      std::latch start(8);
      std::vector<std::jthread> threads;
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          replies[t] = query_ok(p, "fn3", layer);
        });
    }
    for (const auto& r : replies) EXPECT_EQ(r, replies[0]);
    EXPECT_EQ(testing::docs_tokenised() + token_file_docs_read() - before, replies[0]["total_index"].get<std::uint64_t>())
        << layer;
  }
}

TEST(QueryEngine, QueriesDuringRebuildsInAnotherProcessAlwaysSeeACompleteIndex) {
  Project p;
  for (int i = 0; i < 40; ++i) p.write("m" + std::to_string(i) + "/f.py", "def fn" + std::to_string(i) + "():\n    pass\n");
  query_ok(p, "fn1");
  proc::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "i=0; while [ $i -lt 15 ]; do \"$0\" build \"$1\" --force >/dev/null || exit 1; i=$((i+1)); done",
               qyx::testing::aoci_cli_bin(), p.root().string()};
  auto builder = proc::Child::spawn(opts);
  ASSERT_TRUE(builder);
  int queries = 0;
  while ((*builder)->running()) {
    const std::string layer = queries % 2 ? "m7" : "";
    auto r = query_index(p.root().string(), "fn7", layer, 8, 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["total_index"], layer.empty() ? 40 : 1);
    ASSERT_EQ(paths_of(*r), std::vector<std::string>{"m7/f.py"});
    ++queries;
  }
  EXPECT_EQ((*builder)->wait_for(std::chrono::seconds(60)), 0);
  EXPECT_GT(queries, 0);
}

// Ages every index this process knows of while it lives, as if `by` had passed.
struct ClockShift {
  std::chrono::seconds by;
  explicit ClockShift(std::chrono::seconds s) : by(s) { testing::advance_freshness_clock(by); }
  ~ClockShift() { testing::advance_freshness_clock(-by); }
};

// A query as one made 45 s after the last build (older than the fresh time).
json query_after_idle(const Project& p, const std::string& q) {
  ClockShift later(std::chrono::seconds(45));
  return query_ok(p, q);
}

// a.py, src/b.py and src/c.py indexed, with the folders' times an hour old when the build lists
// them, so the folder record holds their exact times (a folder written in the clock tick of its
// listing is recorded as unknown).
void settled_project(const Project& p) {
  p.write("a.py", "def alpha():\n    pass\n");
  p.write("src/b.py", "def beta():\n    pass\n");
  p.write("src/c.py", "def delta():\n    pass\n");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* dir : {"", "src"}) fs::last_write_time(p / dir, old);
  ASSERT_TRUE(build_index(p.root()));
  ASSERT_EQ(check_index_folders(p.root()), FolderCheck::same);
}

TEST(IndexFreshness, AnOldIndexAnswersAtOnceWithItsAgeAndTheSweepTakesInAnEditInPlace) {
  Project p;
  settled_project(p);
  EXPECT_FALSE(query_ok(p, "alpha").contains("age_secs"));  // just built: current
  // An edit in place changes no folder's time: only the sweep of the files' stamps sees it.
  p.write("src/b.py", "def gamma():\n    return 1\n");
  EXPECT_EQ(check_index_folders(p.root()), FolderCheck::same);
  const json old = query_after_idle(p, "gamma");
  EXPECT_EQ(old["refreshing"], true);
  EXPECT_GE(old["age_secs"].get<std::uint64_t>(), 44u);  // whole seconds since the build
  EXPECT_EQ(old["total_index"], 3);
  EXPECT_TRUE(paths_of(old).empty());  // the index it had
  ASSERT_TRUE(testing::wait_index_refresh_idle(p.root(), kRefreshBound));
  const json now = query_ok(p, "gamma");
  EXPECT_EQ(paths_of(now), std::vector<std::string>{"src/b.py"});
  EXPECT_FALSE(now.contains("refreshing"));
}

// An update leaves aoci.json as the build wrote it: the sweep compares the files with the
// entries the update laid over it, so it finds the edited file current and writes nothing.
TEST(IndexFreshness, ASweepAfterAnUpdateTakesTheUpdatesStampsAndRewritesNothing) {
  Project p;
  settled_project(p);
  p.write("src/b.py", "def gamma():\n    return 1\n");
  ASSERT_TRUE(update_project_index(p.root(), {"src/b.py"}, false));
  auto written = [&] {
    auto files = p.index_files();
    files.erase(".qyx/index.folders.json");
    return files;
  };
  const auto before = written();
  EXPECT_EQ(paths_of(query_after_idle(p, "gamma")), std::vector<std::string>{"src/b.py"});
  ASSERT_TRUE(testing::wait_index_refresh_idle(p.root(), kRefreshBound));
  EXPECT_EQ(written(), before);  // no update ran: not even the index's lock was taken
  EXPECT_FALSE(query_ok(p, "gamma").contains("refreshing"));  // the sweep confirmed the index
}

// A file added, removed or saved by a rename changes its folder's time: an old index lists that
// folder again and takes its changes in before the answer, writing only their layers' shards.
TEST(IndexFreshness, AFolderWhoseTimeMovedIsListedAgainBeforeTheAnswer) {
  Project p;
  settled_project(p);
  p.write("src/e.py", "def gamma():\n    pass\n");
  fs::remove(p / "a.py");
  // Saved by a rename: a new file under the old name.
  p.write("src/.c.py.swp", "def epsilon():\n    pass\n");
  fs::rename(p / "src/.c.py.swp", p / "src/c.py");
  EXPECT_EQ(check_index_folders(p.root()), FolderCheck::changed);
  const auto before = p.index_files();
  const json now = query_after_idle(p, "gamma");
  EXPECT_EQ(paths_of(now), std::vector<std::string>{"src/e.py"});
  EXPECT_EQ(now["total_index"], 3);  // a.py gone, e.py new
  // Nothing more is known to have changed: the sweep of the other files' stamps goes on behind.
  EXPECT_EQ(now["refreshing"], true);
  ASSERT_TRUE(testing::wait_index_refresh_idle(p.root(), kRefreshBound));
  EXPECT_EQ(paths_of(query_ok(p, "epsilon")), std::vector<std::string>{"src/c.py"});
  EXPECT_TRUE(paths_of(query_ok(p, "alpha")).empty());
  EXPECT_EQ(check_index_folders(p.root()), FolderCheck::same);
  auto after = p.index_files();
  std::set<std::string> written;
  for (const auto& [name, file] : after)
    if (!before.contains(name) || before.at(name) != file) written.insert(name);
  // The whole-index files stay as the build wrote them; the shards of the two layers go over them.
  for (const char* whole : {".qyx/aoci.json", ".qyx/chunks.json", ".qyx/aoci.query.json"})
    EXPECT_FALSE(written.contains(whole)) << whole;
  EXPECT_TRUE(written.contains(".qyx/aoci.shards/manifest.json"));
  EXPECT_TRUE(written.contains(".qyx/index.folders.json"));

  // Without a record (an index written before there was one) the check asks for a build.
  fs::remove(index_folders_path(p.root()));
  EXPECT_EQ(check_index_folders(p.root()), FolderCheck::unknown);
}

// A build of another process between a catch-up's update and its folder record records a later
// walk (here with a new folder); the catch-up's record, made from the listings before it, must
// not replace that one.
TEST(IndexFreshness, ACatchUpLeavesTheFolderRecordOfABuildThatRanMeanwhile) {
  Project p;
  settled_project(p);
  p.write("src/e.py", "def gamma():\n    pass\n");
  std::string build_error;
  testing::set_before_catch_up_record([&] {
    p.write("lib/f.py", "def phi():\n    pass\n");
    if (qyx::testing::command_output(std::string("'") + qyx::testing::aoci_cli_bin() + "' build '" + p.root().string() +
                                     "' >/dev/null 2>&1 || echo failed") != "")
      build_error = "the build failed";
  });
  const FolderCatchUp caught = take_in_changed_folders(p.root());
  testing::set_before_catch_up_record(nullptr);
  ASSERT_EQ(build_error, "");
  EXPECT_EQ(caught, FolderCatchUp::taken_in);
  const json record = Project::read_json(index_folders_path(p.root()));
  EXPECT_TRUE(record["folders"].contains("lib")) << record.dump();
}

// The project folder's time moves when the first build makes .qyx in it: the record holds the
// time it has after that, so the first check finds nothing changed.
TEST(IndexFreshness, AFirstBuildRecordsTheProjectFoldersTimeAfterItsIndexFolder) {
  Project p;
  p.write("a.py", "def alpha():\n    pass\n");
  p.write("b.py", "def beta():\n    pass\n");
  ASSERT_TRUE(build_index(p.root()));
  EXPECT_EQ(check_index_folders(p.root()), FolderCheck::same);
}

// The client marks what it wrote: the marked files are taken in before the answer, however
// young the index.
TEST(IndexFreshness, MarkedFilesAreTakenInBeforeTheAnswer) {
  Project p;
  settled_project(p);
  p.write("new_mod.py", "def new_fn():\n    pass\n");
  p.write("src/b.py", "def gamma():\n    return 1\n");
  p.write(".qyx/index.dirty.json", R"([{"path":"new_mod.py","ts":"x"},{"path":"src/b.py","ts":"x"}])");
  const json marked = query_ok(p, "new_fn");  // no time has passed: the marker alone decides
  EXPECT_EQ(paths_of(marked), std::vector<std::string>{"new_mod.py"});
  EXPECT_FALSE(marked.contains("refreshing"));
  EXPECT_FALSE(fs::exists(dirty_marker_path(p.root())));
  EXPECT_EQ(paths_of(query_ok(p, "gamma")), std::vector<std::string>{"src/b.py"});
}

TEST(IndexFreshness, EachSweepRunIsBoundedAndTheNextGoesOnWhereItStopped) {
  Project p;
  settled_project(p);
  p.write("src/c.py", "def gamma():\n    return 1\n");  // the last file in path order
  testing::set_sweep_files_per_run(1);
  const std::uint64_t runs_before = testing::index_refresh_runs(p.root());
  bool found = false;
  {
    ClockShift later(std::chrono::seconds(45));
    // Each query of the old index starts one run; each run looks at one file further on.
    for (int i = 0; i < 8 && !found; ++i) {
      const json r = query_ok(p, "gamma");
      found = paths_of(r) == std::vector<std::string>{"src/c.py"};
      ASSERT_TRUE(testing::wait_index_refresh_idle(p.root(), kRefreshBound));
    }
  }
  testing::set_sweep_files_per_run(0);
  EXPECT_TRUE(found);
  // a.py, src/b.py, then src/c.py: the third run found the edit.
  EXPECT_GE(testing::index_refresh_runs(p.root()) - runs_before, 3u);
}

}  // namespace
}  // namespace qyx::index
