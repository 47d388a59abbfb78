/*
 * Tests text embeddings and the search built on them, from hashed vectors and the cache file up to
 * whole searches over small projects in temp folders. A search takes its chunks from the project's
 * .qyx folder, gets vectors by local hashing when the url is blank or from a fake HTTP endpoint
 * otherwise, ranks the chunks by score and stores their vectors for the next search. The endpoint
 * logs its requests, so counting them tells a reused vector from a new one. Query vectors are kept
 * in the process across searches, so tests that count a search's requests must clear them first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "codetools/code_tools.hpp"
#include "codetools/embeddings.hpp"
#include "common/core/file_stamp.hpp"
#include "common/core/fs.hpp"
#include "common/net/http_server.hpp"
#include "index-core/index_build.hpp"
#include "tests/fixtures/embeddings_endpoint.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::codetools {
namespace {

using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::TempDir;
using qyx::testing::write_text;

// How many slots of the vector are in use; tokens that hash to the same slot count once, so a test
// can rely on it exactly only for very short texts.
std::size_t nonzero(const Vector& v) { return static_cast<std::size_t>(std::ranges::count_if(v, [](float x) { return x != 0; })); }
// Euclidean length: 1 for a normalised vector, 0 for an empty or all-zero one.
float length(const Vector& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

TEST(HashEmbedding, TokensCaseAndLength) {
  const auto v = hash_embed_texts({"", "ab", "AbC", "abc", "a_b", "a-b"});
  ASSERT_EQ(v.size(), 6u);
  for (const auto& x : v) EXPECT_EQ(x.size(), 512u);
  // A text without tokens stays all zeros: there is no length to divide by, so it is not
  // normalised.
  EXPECT_EQ(nonzero(v[0]), 0u);
  EXPECT_EQ(nonzero(v[1]), 1u);  // the word alone, no trigram
  EXPECT_FLOAT_EQ(length(v[1]), 1.0f);
  // Case is folded before hashing, so "AbC" and "abc" give the same vector.
  EXPECT_EQ(v[2], v[3]);
  EXPECT_EQ(nonzero(v[4]), 1u);  // the word "a_b" and the trigram "a_b" are one token
  // A hyphen splits words where an underscore does not, so "a-b" fills more than one slot.
  EXPECT_GT(nonzero(v[5]), 1u);
  EXPECT_FLOAT_EQ(length(v[5]), 1.0f);
}

TEST(EmbeddingCache, PathsKeysAndCap) {
  const fs::path root = "/p";
  // The name "__all__" stands for the unsharded store and has a file of its own; other layers get
  // one file each in a subfolder.
  EXPECT_EQ(embedding_cache_path(root, "__all__"), fs::path("/p/.qyx/embeddings.json"));
  EXPECT_EQ(embedding_cache_path(root, "src/a"), fs::path("/p/.qyx/embeddings.shards/src_a.json"));
  // Slashes and dots become underscores while hyphens stay, so two layer names can share one file.
  // The entry keys are built from model, url and text, not from the layer, so the same text has
  // the same key in either.
  EXPECT_EQ(embedding_cache_path(root, "src_a"), embedding_cache_path(root, "src/a"));
  EXPECT_EQ(embedding_cache_path(root, "src/app.main-x"), fs::path("/p/.qyx/embeddings.shards/src_app_main-x.json"));
  const std::string k = embedding_cache_key("m", "", "t");
  EXPECT_EQ(k.size(), 16u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The url goes into the key as given: a blank one and an empty one make different keys, although
  // a search hashes locally for both.
  EXPECT_NE(k, embedding_cache_key("m", " ", "t"));
  EXPECT_NE(k, embedding_cache_key("m2", "", "t"));

  TempDir tmp;
  const fs::path file = tmp / "c/embeddings.json";
  // Only "a" survives, as 0.5 and 1, because values that are not numbers are dropped from a
  // vector. An entry left with no numbers is dropped whole: "b" is empty, "c" is no array and "d"
  // holds only a string.
  write_text(file, R"({"entries":{"a":[0.5,null,1],"b":[],"c":"x","d":["y"]},"layer":"__all__","version":1})");
  const EmbeddingCache loaded = load_embedding_cache(file);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.at("a"), (Vector{0.5f, 1.0f}));

  // Pairs of a document and what loading it gives. A repeated name takes its last value, so a
  // later "entries":7 or "a":[] wipes out the earlier one. Nested arrays and objects inside a
  // vector are skipped, and an "entries" deeper in the document does not count. A document cut
  // short gives nothing, not the part read so far.
  const std::pair<const char*, EmbeddingCache> docs[] = {
      {R"([{"entries":{"a":[1]}}])", {}},
      {R"({"entries":[["a",1]]})", {}},
      {R"({"entries":{"a":[1]},"entries":7})", {}},
      {R"({"entries":{"a":[1]},"entries":{"b":[2]}})", {{"b", {2}}}},
      {R"({"entries":{"a":[1],"a":[],"b":[1],"b":[3,4]}})", {{"b", {3, 4}}}},
      {R"({"entries":{"a":[[1],2,{"x":3},-1e1]},"layer":{"entries":{"z":[1]}}})", {{"a", {2, -10}}}},
      {R"({"entries":{"a":[1]},)", {}},
  };
  for (std::size_t i = 0; i < std::size(docs); ++i) {
    const fs::path f = tmp / ("doc" + std::to_string(i) + ".json");
    write_text(f, docs[i].first);
    EXPECT_EQ(load_embedding_cache(f), docs[i].second) << docs[i].first;
  }

  EmbeddingCache many;
  std::vector<std::string> live;
  for (int i = 0; i < 20; ++i) many["k" + std::to_string(i)] = {1.0f, float(i)};
  // Twelve live keys, k19 down to k8, exactly fill the cap of 12 tried below, so k0 to k7 are the
  // ones that must go.
  for (int i = 19; i >= 8; --i) live.push_back("k" + std::to_string(i));
  // A leading plus is accepted, but a trailing space, a negative number or a lone sign is not a
  // valid cap; the default then applies, which leaves room for all 20.
  const std::pair<const char*, std::size_t> caps[] = {{"0", 0}, {"+12", 12}, {"12 ", 20}, {"-1", 20}, {"+", 20}};
  for (const auto& [cap, kept] : caps) {
    qyx::testing::ScopedEnvs env;
    env.set("QYX_EMBED_CACHE_MAX", cap);
    // Each cap gets its own file. A save merges with what the file already holds, so sharing one
    // would mix the entries of different cases.
    const fs::path f = tmp / (std::string("cap") + std::to_string(kept) + cap + ".json");
    save_embedding_cache(f, "__all__", many, live);
    const json doc = json::parse(read_text(f));
    EXPECT_EQ(doc["entries"].size(), kept) << cap;
    EXPECT_EQ(doc["layer"], "__all__");
    EXPECT_EQ(doc["version"], 1);
    if (kept == 12)  // the live chunks' vectors are the ones kept
      for (const auto& key : live) EXPECT_TRUE(doc["entries"].contains(key)) << key;
  }
  {  // written as the compact dump of the document, numbers as the doubles the floats widen to
    const fs::path f = tmp / "format.json";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Awkward values on purpose: negative zero, numbers near the limits of float, a NaN, a key
    // with a quote and a byte that is not valid UTF-8, and a vector with nothing but a NaN.
    const EmbeddingCache odd = {{"b", {1.0f, -0.0f, 0.1f, 1e-7f, 3.4e38f, nan, -2.5f}}, {"a\"\xFF", {7}}, {"c", {nan}}};
    save_embedding_cache(f, "l\u00e9/\"x", odd, {"c"});
    json entries = json::object();
    for (const auto& [k, v] : odd) {
      json arr = json::array();
      // JSON has no NaN, so the file holds null in its place.
      for (float x : v) arr.push_back(std::isfinite(x) ? json(x) : json(nullptr));
      entries[k] = arr;
    }
    const json doc = {{"entries", entries}, {"layer", "l\u00e9/\"x"}, {"version", 1}};
    // The replace handler is needed because dump throws on invalid UTF-8 by default; here the
    // stray byte becomes the replacement character.
    EXPECT_EQ(read_text(f), doc.dump(-1, ' ', false, json::error_handler_t::replace));
    // Seven numbers went in and six come back: the NaN was written as null, and loading skips
    // nulls. The others survive the trip through double unchanged.
    EXPECT_EQ(load_embedding_cache(f).at("b"), (Vector{1.0f, -0.0f, 0.1f, 1e-7f, 3.4e38f, -2.5f}));
  }
  {  // a save merges what another search wrote meanwhile
    const fs::path f = tmp / "merge.json";
    save_embedding_cache(f, "x", {{"a", {1}}}, {"a"});
    // This save is given only "b", so "a" can be there afterwards only if the file was read again
    // before writing.
    save_embedding_cache(f, "x", {{"b", {2}}}, {"b"});
    EXPECT_EQ(load_embedding_cache(f).size(), 2u);
    EXPECT_EQ(read_text(f).find(' '), std::string::npos);
  }
}

using Endpoint = qyx::testing::EmbeddingsEndpoint;

TEST(EmbedTexts, UrlAuthorizationAndAnswers) {
  Endpoint ep;
  // Trailing slashes are cut and the last path part is added only when it is not there yet, so all
  // three spellings reach the same address.
  for (const char* tail : {"/v1//", "/v1/embeddings", "/v1"}) {
    auto r = embed_texts(ep.base(tail), "m", "", {"a", "b"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 2u);
  }
  ASSERT_EQ(ep.seen.size(), 3u);
  for (const auto& req : ep.seen) {
    EXPECT_EQ(req.path, "/v1/embeddings");
    EXPECT_EQ(req.method, "POST");
    // An empty key sends no Authorization header at all, not a bare "Bearer".
    EXPECT_FALSE(req.header("Authorization"));
    EXPECT_EQ(json::parse(req.body), json::parse(R"({"input":["a","b"],"model":"m"})"));
  }
  ASSERT_TRUE(embed_texts(ep.base("/v1"), "m", "k y", {"a"}));
  EXPECT_EQ(ep.seen.back().header("Authorization"), "Bearer k y");

  const std::pair<net::Response, std::string> cases[] = {
      {net::Response::text(401, "no"), "embeddings HTTP 401 Unauthorized"},
      {net::Response::json(200, json::parse(R"({"data":[{"embedding":[]}]})")), "embeddings: пустой вектор"},
      {net::Response::json(200, json::parse(R"({"data":[{"embedding":"x"}]})")), "embeddings: пустой вектор"},
      {net::Response::json(200, json::parse(R"({"object":"list"})")), "embeddings: нет data[]"},
      {net::Response::json_text(200, "{oops"), "embeddings json: "},
  };
  // Answers are compared by their start, because the JSON case goes on with the parser's own
  // message.
  for (const auto& [answer, message] : cases) {
    ep.canned = answer;
    auto r = embed_texts(ep.base("/v1"), "m", "", {"a"});
    ASSERT_FALSE(r) << message;
    EXPECT_TRUE(r.error().starts_with(message)) << r.error();
  }
  // A vector with a stray string in it is still used, without that item: 1 and 2.5 remain. It is
  // an error only when no number is left.
  ep.canned = net::Response::json(200, json::parse(R"({"data":[{"embedding":[1,"x",2.5]}]})"));
  EXPECT_EQ(embed_texts(ep.base("/v1"), "m", "", {"a"}).value(), (std::vector<Vector>{{1.0f, 2.5f}}));
  // Nothing is expected to listen on port 1. The lower-case "http:" marks a failed connection,
  // while "HTTP" with a code means the server did answer.
  EXPECT_TRUE(embed_texts("http://127.0.0.1:1", "m", "", {"a"}).error().starts_with("embeddings http: "));
}

// An unsharded project: .qyx/chunks.json written as the index writes it.
void write_chunks(const fs::path& root, const json& files) {
  // The indexed_at value comes back as the search's signature, which is how a test knows the
  // result was read from this store.
  write_text(root / ".qyx/chunks.json", json{{"files", files}, {"indexed_at", "sig-1"}}.dump());
}

TEST(SemanticSearch, RanksFiltersAndShapesHits) {
  TempDir tmp;
  const fs::path root = tmp / "proj";
  std::string long_text;
  while (long_text.size() < 1000) long_text += "parse tokens ";
  // Exactly 1000 characters, longer than the 600 a hit may show, so the cut can be checked.
  long_text.resize(1000);
  write_chunks(root, {{"src/a.py", {{"chunks", {{{"line", 3}, {"text", "parse tokens of the lexer"}}}}}},
                      {"src/b.py", {{"chunks", {{{"line", -2}, {"text", "same text"}}, {{"text", "  "}}}}}},
                      {"srcgen/c.py", {{"chunks", {{{"line", 1}, {"text", "same text"}}}}}},
                      {"docs/d.md", {{"chunks", {{{"line", 1}, {"text", long_text}}}}}}});
  const std::string folder = root.string();
  // A blank query is refused with an error and not treated as one that matches nothing.
  EXPECT_EQ(local_semantic_search(folder, "  ", "", 8, "", "m", ""), json::parse(R"({"error":"semantic_search: пустой query"})"));

  const json all = local_semantic_search(folder, "parse tokens", "", 8, "  ", "m", "");
  ASSERT_FALSE(all.contains("error")) << all.dump();
  // Five chunks were written, but the one holding only spaces is left out.
  EXPECT_EQ(all["chunks"], 4);
  EXPECT_EQ(all["layers"], 1);
  EXPECT_EQ(all["sharded"], false);
  EXPECT_EQ(all["signature"], "sig-1");
  ASSERT_EQ(all["results"].size(), 4u);
  // Compared as a set, because which of the two parsing texts comes first is not fixed here.
  std::set<std::string> top = {all["results"][0]["file"], all["results"][1]["file"]};
  EXPECT_EQ(top, (std::set<std::string>{"src/a.py", "docs/d.md"}));
  for (const json& hit : all["results"]) {
    if (hit["file"] == "src/a.py") EXPECT_EQ(hit["line"], 3);
    if (hit["file"] == "docs/d.md") EXPECT_EQ(hit["text"], long_text.substr(0, 600));
  }
  // Equal scores keep index order; a negative line reads as 1.
  EXPECT_EQ(all["results"][2]["file"], "src/b.py");
  EXPECT_EQ(all["results"][2]["line"], 1);
  EXPECT_EQ(all["results"][3]["file"], "srcgen/c.py");
  const std::string score = all["results"][0]["score"].dump();
  // The score is rounded to three decimals, so its printed form has at most five characters.
  EXPECT_LE(score.size(), 5u) << score;  // "0.xyz"

  // A limit of 0 is raised to 1, so a search over chunks still gives a hit.
  EXPECT_EQ(local_semantic_search(folder, "x", "", 0, "", "m", "")["results"].size(), 1u);
  // A leading "./", a slash of either kind at the end, other letter case and the absolute path all
  // name the same prefix. It is compared as plain text and not by folder, which is why srcgen is
  // let in as well.
  for (const std::string& prefix : std::vector<std::string>{"./src/", "src", "src\\", "SRC", folder + "/src"}) {
    const json r = local_semantic_search(folder, "x", prefix, 8, "", "m", "");
    EXPECT_EQ(r["chunks"], 3) << prefix;  // src/a.py, src/b.py and srcgen/c.py
  }
  const json docs = local_semantic_search(folder, "x", "docs", 8, "", "m", "");
  EXPECT_EQ(docs["chunks"], 1);
  // Filtered-out chunks are cached all the same.
  const json cache = json::parse(read_text(root / ".qyx/embeddings.json"));
  EXPECT_EQ(cache["layer"], "__all__");
  // Four chunks make only three texts, since src/b.py and srcgen/c.py hold the same one and share
  // its key.
  EXPECT_EQ(cache["entries"].size(), 6u);  // three texts under the url "  " and three under ""
}

TEST(SemanticSearch, EndpointCallsAndFailures) {
  TempDir tmp;
  const fs::path root = tmp / "proj";
  write_chunks(root, {{"a.py", {{"chunks", {{{"line", 1}, {"text", "alpha"}}, {{"line", 9}, {"text", "beta"}}}}}}});
  // The kept query vectors belong to the process, so one left by an earlier test could lower the
  // count of requests checked below.
  testing::forget_query_vectors();
  Endpoint ep;
  const json first = local_semantic_search(root.string(), "alpha", "", 8, ep.base("/v1"), "m", "secret");
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_EQ(first["results"][0]["file"], "a.py");
  EXPECT_EQ(first["results"][0]["line"], 1);
  EXPECT_EQ(ep.calls(), 2u);  // the query, then the two chunks in one batch
  EXPECT_EQ(ep.seen[0].header("Authorization"), "Bearer secret");
  const json cache = json::parse(read_text(root / ".qyx/embeddings.json"));
  EXPECT_EQ(cache["entries"].size(), 2u);
  EXPECT_EQ(local_semantic_search(root.string(), "alpha", "", 8, ep.base("/v1"), "m", "secret"), first);
  EXPECT_EQ(ep.calls(), 2u);  // the query's vector and the chunks' were kept

  // The query is new, so its vector is asked for first, and an empty answer stops the search
  // there.
  ep.canned = net::Response::json(200, json::parse(R"({"data":[]})"));
  EXPECT_EQ(local_semantic_search(root.string(), "q", "", 8, ep.base("/v1"), "m", ""),
            json::parse(R"({"error":"embeddings: пустой ответ"})"));
  // The canned answer carries one vector. That is enough for the query, but under a model with
  // nothing cached the two chunks are asked for as well, and one vector for two texts is refused.
  ep.canned = net::Response::json(200, json::parse(R"({"data":[{"embedding":[1]}]})"));
  EXPECT_EQ(local_semantic_search(root.string(), "q", "", 8, ep.base("/v1"), "other-model", ""),
            json::parse(R"({"error":"embeddings: несовпадение размеров"})"));
  // This query and model failed above with an empty answer. Getting the 401 now shows that a
  // failed request leaves no vector behind.
  ep.canned = net::Response::text(401, "no");
  EXPECT_EQ(local_semantic_search(root.string(), "q", "", 8, ep.base("/v1"), "m", ""),
            json::parse(R"({"error":"embeddings HTTP 401 Unauthorized"})"));
}

TEST(SemanticSearch, ConcurrentSearchesLeaveOneValidCache) {
  TempDir tmp;
  const fs::path root = tmp / "proj";
  json files = json::object();
  for (int i = 0; i < 40; ++i) files["f" + std::to_string(i) + ".py"] = {{"chunks", {{{"line", 1}, {"text", "chunk " + std::to_string(i)}}}}};
  write_chunks(root, files);
  testing::forget_query_vectors();
  Endpoint ep;
  // Each thread writes its own slot, and both are read only after the joins, so no lock is needed.
  json answers[2];
  std::thread a([&] { answers[0] = local_semantic_search(root.string(), "chunk 7", "", 3, ep.base("/v1"), "m", ""); });
  std::thread b([&] { answers[1] = local_semantic_search(root.string(), "chunk 7", "", 3, ep.base("/v1"), "m", ""); });
  a.join();
  b.join();
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[0]["results"][0]["file"], "f7.py");
  // Both searches save the same file. It must still parse and hold each of the 40 texts once,
  // whichever thread wrote last.
  EXPECT_EQ(json::parse(read_text(root / ".qyx/embeddings.json"))["entries"].size(), 40u);
  // Taken here and not written as a fixed number, because two searches running side by side may or
  // may not each send their own requests.
  const std::size_t before = ep.calls();
  local_semantic_search(root.string(), "chunk 8", "", 3, ep.base("/v1"), "m", "");
  EXPECT_EQ(ep.calls(), before + 1);  // only the new query: every chunk's vector was kept
}

TEST(SemanticSearch, RepeatedSearchReusesTheCacheFileUntilAnotherWriterChangesIt) {
  TempDir tmp;
  const fs::path root = tmp / "proj";
  write_chunks(root, {{"a.py", {{"chunks", {{{"line", 1}, {"text", "alpha parser"}}, {{"line", 9}, {"text", "beta view"}}}}}}});
  const fs::path file = root / ".qyx/embeddings.json";
  const json first = local_semantic_search(root.string(), "alpha parser", "", 8, "", "m", "");
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_EQ(first["results"][0]["line"], 1);
  // The stamp stands for the file's state on disk: an equal stamp later means that nobody has
  // rewritten the file.
  const auto written = core::file_stamp(file);
  ASSERT_TRUE(written);
  // Nothing new to store: the file is left as it is, and the ranking is the same.
  EXPECT_EQ(local_semantic_search(root.string(), "alpha parser", "", 8, "", "m", ""), first);
  EXPECT_EQ(core::file_stamp(file), written);

  // Another process swaps the two vectors: the next search reads the file again and ranks by it.
  const auto vectors = hash_embed_texts({"alpha parser", "beta view"});
  const json swapped = {{"entries",
                         {{embedding_cache_key("m", "", "alpha parser"), vectors[1]},
                          {embedding_cache_key("m", "", "beta view"), vectors[0]}}},
                        {"layer", "__all__"},
                        {"version", 1}};
  // Written through the atomic helper, so that the file is replaced as a whole and a reader does
  // not meet half of it.
  ASSERT_TRUE(core::write_atomic(file, swapped.dump()));
  const auto replaced = core::file_stamp(file);
  const json after = local_semantic_search(root.string(), "alpha parser", "", 8, "", "m", "");
  EXPECT_EQ(after["results"][0]["line"], 9) << after.dump();
  EXPECT_EQ(after["results"][0]["score"], 1.0);
  EXPECT_EQ(core::file_stamp(file), replaced);  // it held every vector already

  // A new chunk is stored beside the others, and the file is written once for it.
  write_chunks(root, {{"a.py", {{"chunks", {{{"line", 1}, {"text", "alpha parser"}}, {{"line", 9}, {"text", "beta view"}}}}}},
                      {"b.py", {{"chunks", {{{"line", 2}, {"text", "gamma"}}}}}}});
  EXPECT_EQ(local_semantic_search(root.string(), "gamma", "", 8, "", "m", "")["results"][0]["file"], "b.py");
  const auto grown = core::file_stamp(file);
  EXPECT_NE(grown, replaced);
  // Two swapped entries and the new one.
  EXPECT_EQ(json::parse(read_text(file))["entries"].size(), 3u);
  EXPECT_EQ(local_semantic_search(root.string(), "alpha parser", "", 8, "", "m", "")["results"][0]["line"], 9);
  EXPECT_EQ(core::file_stamp(file), grown);
}

TEST(SemanticSearch, BuildsAMissingIndexOnceThenSearchesItsLayers) {
  TempDir tmp;
  const fs::path root = tmp / "proj";
  // No .qyx folder is written here, so the search has to build the index itself. The two top
  // folders give it more than one layer.
  write_text(root / "core/a.py", "def alpha():\n    return 1\n");
  write_text(root / "ui/b.ts", "export function view() { return 2; }\n");
  const json r = local_semantic_search(root.string(), "alpha", "", 8, "", "m", "");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_GE(r["chunks"].get<int>(), 2);
  EXPECT_TRUE(fs::exists(root / ".qyx"));
  // The build lays down chunk shards: one group, and one cache file, per layer.
  EXPECT_EQ(r["sharded"], true) << r.dump();
  EXPECT_GE(r["layers"].get<int>(), 2);
  EXPECT_FALSE(r["signature"].get<std::string>().empty());
  EXPECT_TRUE(fs::is_directory(root / ".qyx/embeddings.shards"));
  EXPECT_EQ(r["results"][0]["file"], "core/a.py");
  const json again = local_semantic_search(root.string(), "alpha", "", 8, "", "m", "");
  // The comparison covers the signature and the counts as well as the hits.
  EXPECT_EQ(again, r);

  // A chunk store marked incomplete is not searched.
  const fs::path manifest = root / ".qyx/chunks.shards/manifest.json";
  json m = json::parse(read_text(manifest));
  // Only the manifest is changed; the shards stay whole. The refusal therefore comes from the flag
  // and not from missing data.
  m["complete"] = false;
  m["padding"] = std::string(64, ' ');  // another size, so no cached reading of it is reused
  write_text(manifest, m.dump());
  EXPECT_EQ(local_semantic_search(root.string(), "alpha", "", 8, "", "m", ""),
            json::parse(R"({"error":"shared index chunks: partial"})"));

  EXPECT_EQ(local_semantic_search((tmp / "nowhere").string(), "q", "", 8, "", "m", ""),
            json::parse(R"({"error":"shared index chunks: absent"})"));
}

TEST(SemanticSearch, OneRequestForTheQueryAndOneABatchOverEveryLayer) {
  testing::forget_query_vectors();
  TempDir tmp;
  const fs::path root = tmp / "proj";
  write_text(root / "core/a.py", "def alpha():\n    return 1\n");
  write_text(root / "core/c.py", "def gamma():\n    return 3\n");
  write_text(root / "ui/b.ts", "export function view() { return 2; }\n");
  write_text(root / "ui/d.ts", "export function delta() { return 4; }\n");
  Endpoint ep;
  const json r = local_semantic_search(root.string(), "alpha", "", 8, ep.base("/v1"), "m", "");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  ASSERT_EQ(r["sharded"], true) << r.dump();
  EXPECT_GE(r["layers"].get<int>(), 2);
  // The vectors are gathered across layers before asking: one request per layer would make at
  // least three calls here.
  ASSERT_EQ(ep.calls(), 2u);  // the query, then every layer's chunks in one batch
  EXPECT_EQ(json::parse(ep.seen[0].body)["input"], json::array({"alpha"}));
  EXPECT_EQ(json::parse(ep.seen[1].body)["input"].size(), r["chunks"].get<std::size_t>());
  // A second search for the same text in the same turn (the automatic one at its start, then the
  // model's) asks nothing: the query's vector is kept as the chunks' are.
  EXPECT_EQ(local_semantic_search(root.string(), "alpha", "", 8, ep.base("/v1"), "m", ""), r);
  EXPECT_EQ(ep.calls(), 2u);

  // Another text, model or endpoint is another vector.
  local_semantic_search(root.string(), "gamma", "", 8, ep.base("/v1"), "m", "");
  EXPECT_EQ(ep.calls(), 3u);
  EXPECT_EQ(json::parse(ep.seen[2].body)["input"], json::array({"gamma"}));
  // The chunk vectors are keyed by model too, so a new model costs two requests where a new text
  // cost one. For the same reason another endpoint below is asked twice.
  local_semantic_search(root.string(), "alpha", "", 8, ep.base("/v1"), "m2", "");
  EXPECT_EQ(ep.calls(), 5u);  // the query and the chunks under the other model
  Endpoint other;
  local_semantic_search(root.string(), "alpha", "", 8, other.base("/v1"), "m", "");
  EXPECT_EQ(other.calls(), 2u);

  // The 64 latest queries are kept (four so far): past them the least recently used is asked
  // for again.
  for (int i = 0; i < 61; ++i) local_semantic_search(root.string(), "q" + std::to_string(i), "", 8, ep.base("/v1"), "m", "");
  // Four vectors and 61 more make 65, one over the limit. The one pushed out is "alpha" under the
  // first model and endpoint, last used before "gamma" and the two variants.
  const std::size_t asked = ep.calls();
  // This has to come before "alpha": asking for "alpha" first would store it again and push out
  // "gamma", by then the oldest.
  local_semantic_search(root.string(), "gamma", "", 8, ep.base("/v1"), "m", "");
  EXPECT_EQ(ep.calls(), asked);  // still kept, and now the most recent
  local_semantic_search(root.string(), "alpha", "", 8, ep.base("/v1"), "m", "");
  // Just one request, for the query: the chunk vectors come from the cache file and are not
  // touched by this limit.
  EXPECT_EQ(ep.calls(), asked + 1);
  EXPECT_EQ(json::parse(ep.seen.back().body)["input"], json::array({"alpha"}));
}

TEST(SemanticSearch, MissingLayerFilesBareManifestsAndFailedBuilds) {
  TempDir tmp;
  const fs::path root = tmp / "proj";
  write_text(root / "core/a.py", "def alpha():\n    return 1\n");
  write_text(root / "ui/b.ts", "export function view() { return 2; }\n");
  const json built = local_semantic_search(root.string(), "alpha", "", 8, "", "m", "");
  ASSERT_EQ(built["sharded"], true) << built.dump();
  // One layer's file gone: the whole store, read over the shards still there, is one group.
  const fs::path shards = root / ".qyx/chunks.shards";
  const json manifest = json::parse(read_text(shards / "manifest.json"));
  // The loop below walks this object, so a manifest of another shape must stop the test here.
  ASSERT_TRUE(manifest["layers"].is_object()) << manifest.dump();
  std::string gone;
  for (const auto& [layer, entry] : manifest["layers"].items())
    if (const fs::path f = shards / entry.value("shard", ""); gone.empty() && fs::is_regular_file(f)) {
      // Setting the name also ends the removals, since the condition needs it empty: exactly one
      // shard goes. An entry without a "shard" value yields the folder itself, which is not a
      // regular file and is passed over.
      gone = layer;
      fs::remove(f);
    }
  ASSERT_FALSE(gone.empty()) << manifest.dump();
  const json fewer = local_semantic_search(root.string(), "alpha", "", 8, "", "m", "");
  ASSERT_FALSE(fewer.contains("error")) << fewer.dump();
  EXPECT_EQ(fewer["sharded"], false);
  EXPECT_EQ(fewer["layers"], 1);
  EXPECT_EQ(fewer["results"][0]["file"], "core/a.py");
  // The single group uses the unsharded cache file, not the per-layer ones of the first search.
  EXPECT_TRUE(fs::exists(root / ".qyx/embeddings.json"));

  // A version-1 manifest with no layer and no store beside it: the whole-store reading over it
  // succeeds with nothing, so nothing is searched and no build runs.
  const fs::path bare = tmp / "bare";
  write_text(bare / "a.py", "x = 1\n");
  // The expected answer still counts one layer, the empty group itself, and takes its signature
  // from this manifest's indexed_at.
  write_text(bare / ".qyx/chunks.shards/manifest.json",
             R"({"complete":true,"indexed_at":"2026-01-01T00:00:00Z","layers":{},"version":1})");
  EXPECT_EQ(local_semantic_search(bare.string(), "q", "", 8, "", "m", ""),
            json::parse(R"({"chunks":0,"layers":1,"results":[],"sharded":false,"signature":"2026-01-01T00:00:00Z"})"));
  // The folder does hold a source file, so a build would have had something to index; no store
  // appearing shows that none ran.
  EXPECT_FALSE(fs::exists(bare / ".qyx/chunks.json"));

  // A build that cannot lay down its files: the reading's state.
  const fs::path blocked = tmp / "blocked";
  write_text(blocked / "a.py", "x = 1\n");
  // With a plain file in the place of the .qyx folder, nothing can be created under that name.
  write_text(blocked / ".qyx", "not a folder");
  const json failed = local_semantic_search(blocked.string(), "q", "", 8, "", "m", "");
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  // Only the prefix is checked, since the state that follows it is not fixed by this test.
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("shared index chunks: ")) << failed.dump();
}

}  // namespace
}  // namespace qyx::client::codetools
