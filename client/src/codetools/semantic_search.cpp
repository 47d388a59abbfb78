// The job local_semantic: the project's code-index chunks ranked by the cosine similarity of
// their vectors to the query's. Runs on the job's thread from start to end.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>

#include "codetools/code_tools.hpp"
#include "codetools/embeddings.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "common/core/vector_math.hpp"
#include "index-core/chunk_reading.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_health.hpp"
#include "index-core/json_file_cache.hpp"

namespace qyx::client::codetools {

using nlohmann::json;

namespace {

// Answers a text query with the best matching code chunks of a project. chunk_groups reads the
// chunks, one group per index layer or a single group for the whole store, and builds the index if
// nothing is readable. local_semantic_search then obtains the query's vector, loads each group's
// embedding cache, embeds only the texts the caches lack, saves the caches and ranks the chunks.
// Query and chunk vectors must come from the same embedder, so one lambda serves both and model
// and url are part of each cache key. Only the query vectors of a remote endpoint are shared
// between searches, behind a mutex.
constexpr std::uint64_t kWholeStoreLimit = 4000;
constexpr std::uint64_t kLayerLimit = 8000;
constexpr std::size_t kBatch = 128;
constexpr std::size_t kQueryVectorsKept = 64;
constexpr std::size_t kHitTextChars = 600;
// Key of the one group that stands for the whole store; it also names that group's cache file and
// is how the answer tells an unsharded search.
const std::string kAllGroup = "__all__";

struct Chunk {
  std::string file;
  std::uint64_t line = 1;
  std::string text;
};

struct Group {
  std::string key;
  std::vector<Chunk> chunks;
};

struct Groups {
  std::vector<Group> groups;
  std::string signature;
};

// Points into the Groups of the running search, so those vectors must not change or go away until
// the results are written.
struct Candidate {
  const Chunk* chunk;
  float score;
};

json error(std::string message) { return {{"error", std::move(message)}}; }

// Takes the fallback for a missing key, another type or a non-object. The contains test has to
// come first, as operator[] on a const json requires the key to exist.
std::string text_or(const json& obj, const char* key, std::string fallback) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
  return fallback;
}

// Only a JSON true counts; 1 or "true" does not.
bool is_true(const json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_boolean() && obj[key].get<bool>();
}

// Entries without a file name or with blank text are dropped here, so they are neither embedded
// nor counted. An answer without a chunk array gives an empty list.
std::vector<Chunk> chunks_of(const json& answer) {
  std::vector<Chunk> out;
  if (!answer.contains("chunks") || !answer["chunks"].is_array()) return out;
  for (const json& c : answer["chunks"]) {
    if (!c.is_object()) continue;
    Chunk chunk{text_or(c, "file", ""), 1, text_or(c, "text", "")};
    if (chunk.file.empty() || core::trim_unicode(chunk.text).empty()) continue;
    // Only a non-negative integer is a line; anything else reads as the first.
    const auto it = c.find("line");
    if (it != c.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
      chunk.line = it->get<std::uint64_t>();
    out.push_back(std::move(chunk));
  }
  return out;
}

// Prefers one group per layer of a version 1 manifest and otherwise reads the whole store as one
// group. An index that states it is incomplete is refused; one without that flag is accepted.
std::expected<Groups, std::string> sharded_groups(const fs::path& root, const json& status) {
  const std::string indexed_at = text_or(status, "indexed_at", "");
  if (status.contains("complete") && status["complete"].is_boolean() && !status["complete"].get<bool>())
    return std::unexpected("shared index chunks: partial");
  const index::JsonValue loaded = index::load_chunk_shards_manifest(root);
  const json manifest = loaded ? *loaded : json();
  const bool v1 = manifest.is_object() && manifest.contains("version") && manifest["version"].is_number_integer() &&
                  manifest["version"].get<std::int64_t>() == 1;
  if (v1 && manifest.contains("layers") && manifest["layers"].is_object() && !manifest["layers"].empty()) {
    std::vector<std::string> layers;
    for (const auto& [name, _] : manifest["layers"].items()) layers.push_back(name);
    // A fixed layer order makes the order of equal scores repeatable, because keep_best sorts
    // stably.
    std::ranges::sort(layers);
    Groups out{{}, indexed_at};
    for (const std::string& layer : layers) {
      const json answer = index::read_chunks_for_layer(root, layer, kLayerLimit);
      if (is_true(answer, "ok")) {
        out.groups.push_back({layer, chunks_of(answer)});
        continue;
      }
      const json whole = index::read_chunk_shards(root, kWholeStoreLimit);
      // One unreadable layer discards the groups collected so far and replaces them with the whole
      // store. Adding the store to them would rank the same chunks twice.
      if (is_true(whole, "ok")) return Groups{{{kAllGroup, chunks_of(whole)}}, text_or(whole, "signature", indexed_at)};
      return std::unexpected("chunks shard " + layer + ": " + text_or(answer, "state", "error"));
    }
    return out;
  }
  const json whole = index::read_chunk_shards(root, kWholeStoreLimit);
  if (is_true(whole, "ok")) return Groups{{{kAllGroup, chunks_of(whole)}}, text_or(whole, "signature", "")};
  return std::unexpected("shared index chunks: empty shards");
}

// Builds the index at most once, and only when the store cannot be read. The build's own result is
// ignored because the second read decides.
std::expected<Groups, std::string> chunk_groups(const fs::path& root) {
  json status = index::check_index_health(root);
  if (text_or(status, "source", "") == "chunks.shards") return sharded_groups(root, status);
  json whole = index::read_chunk_shards(root, kWholeStoreLimit);
  if (!is_true(whole, "ok")) {
    (void)index::build_index(root);
    whole = index::read_chunk_shards(root, kWholeStoreLimit);
    // The build may have produced a sharded index, so the health is read again and can still lead
    // to the layered path.
    status = index::check_index_health(root);
    if (text_or(status, "source", "") == "chunks.shards") return sharded_groups(root, status);
  }
  if (is_true(whole, "ok")) return Groups{{{kAllGroup, chunks_of(whole)}}, text_or(whole, "signature", "")};
  return std::unexpected("shared index chunks: " + text_or(whole, "state", "not ready"));
}

std::string slashes(std::string s) {
  std::ranges::replace(s, '\\', '/');
  return s;
}

// Three decimals, written as the float's shortest form ("0.123", not 0.12300000339746475).
json score_number(float score) {
  // For example 0.12345 becomes 123.45, rounds to 123 and is divided back to 0.123.
  const float rounded = std::round(score * 1000.0f) / 1000.0f;
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, rounded).ptr;
  // Parsing the short text gives the double nearest to 0.123, which prints as 0.123 again;
  // converting the float directly would carry its extra digits along.
  return json::parse(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// Sorts by falling score and cuts to n. The stable sort leaves equal scores in their earlier
// order, so chunks of earlier groups stay ahead.
void keep_best(std::vector<Candidate>& list, std::size_t n) {
  std::ranges::stable_sort(list, [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (list.size() > n) list.resize(n);
}

// The endpoint's vectors of the latest queries, by the cache key of model, endpoint and text:
// the searches of one turn (the automatic one at its start, the model's own, an insight's) often
// ask for the same text, and an endpoint's vector of a text stands, as a chunk's in the file
// cache does. The least recently used goes first past the bound.
class QueryVectors {
 public:
  // Returns a copy, so the caller can use the vector after the lock is gone. A hit moves to the
  // end: with a, b, c kept, finding a leaves b, c, a.
  std::optional<Vector> find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find(kept_, key, &Entry::first);
    if (it == kept_.end()) return std::nullopt;
    std::rotate(it, it + 1, kept_.end());
    return kept_.back().second;
  }
  void put(std::string key, Vector v) {
    std::lock_guard lock(mu_);
    // Two searches may miss the same text and both store it. Removing the old entry first keeps
    // keys unique and avoids pushing out another query when the list is full.
    std::erase_if(kept_, [&](const Entry& e) { return e.first == key; });
    if (kept_.size() >= kQueryVectorsKept) kept_.erase(kept_.begin());
    kept_.emplace_back(std::move(key), std::move(v));
  }
  void clear() {
    std::lock_guard lock(mu_);
    kept_.clear();
  }

 private:
  using Entry = std::pair<std::string, Vector>;
  std::mutex mu_;
  std::vector<Entry> kept_;  // the most recently used last
};

QueryVectors& query_vectors() {
  static auto* q = new QueryVectors;  // never destroyed: a search may run while the process ends
  return *q;
}

}  // namespace

namespace testing {
void forget_query_vectors() { query_vectors().clear(); }
}  // namespace testing

json local_semantic_search(const std::string& folder, const std::string& query, const std::string& prefix,
                           std::uint64_t limit, const std::string& url, const std::string& model,
                           const std::string& key) {
  // Tested before the index is touched, so a blank query never starts a build.
  if (core::trim_unicode(query).empty()) return error("semantic_search: пустой query");
  const fs::path root(folder);
  auto found = chunk_groups(root);
  if (!found) return error(found.error());
  const bool remote = !core::trim_unicode(url).empty();
  // The cache keys carry the url as received, so a blank one never mixes with an endpoint's.
  auto embed = [&](const std::vector<std::string>& texts) -> std::expected<std::vector<Vector>, std::string> {
    if (remote) return embed_texts(url, model, key, texts);
    return hash_embed_texts(texts);
  };
  const std::string query_key = embedding_cache_key(model, url, query);
  // Hashed vectors are computed locally and need no request, so only an endpoint's vectors are
  // looked up and kept.
  std::optional<Vector> kept_query = remote ? query_vectors().find(query_key) : std::nullopt;
  if (!kept_query) {
    auto answer = embed({query});
    if (!answer) return error(answer.error());
    if (answer->empty()) return error("embeddings: пустой ответ");
    kept_query = std::move(answer->front());
    if (remote) query_vectors().put(query_key, *kept_query);
  }
  const Vector query_vector = std::move(*kept_query);

  std::string root_text = slashes(folder);
  while (!root_text.empty() && root_text.back() == '/') root_text.pop_back();
  // The trailing slash makes an absolute prefix lose the root only at a folder boundary. With
  // folder /home/u/p/, the prefix /home/u/p/src/ becomes src, and ./src/ ends up the same.
  const std::string root_slash = root_text + "/";
  std::string wanted = slashes(prefix);
  while (wanted.starts_with("./")) wanted.erase(0, 2);
  while (!wanted.empty() && wanted.back() == '/') wanted.pop_back();
  if (wanted.starts_with(root_slash)) wanted.erase(0, root_slash.size());
  wanted = core::unicode_lower(wanted);
  // Compares paths relative to the root, without regard to case, and as plain text rather than by
  // folder: the prefix src/co lets src/core/a.cpp through. An empty prefix passes every file.
  auto passes = [&](const std::string& file) {
    if (wanted.empty()) return true;
    std::string rel = slashes(file);
    if (rel.starts_with(root_text)) rel.erase(0, root_text.size());
    const std::size_t lead = rel.find_first_not_of('/');
    rel.erase(0, lead == std::string::npos ? rel.size() : lead);
    return core::unicode_lower(rel).starts_with(wanted);
  };

  // A limit of 0 gives one result and 500 gives 50.
  const std::size_t top_k = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, 50));
  // Every layer's cache first, so the texts none of them holds go out in shared batches: one
  // request a batch, however the chunks are spread over the layers.
  struct Layer {
    fs::path file;
    EmbeddingCache cache;
    std::vector<std::string> keys;
  };
  std::vector<Layer> layers;
  layers.reserve(found->groups.size());
  std::vector<std::pair<std::size_t, std::size_t>> missing;  // (layer, chunk)
  for (const Group& group : found->groups) {
    Layer layer{embedding_cache_path(root, group.key), {}, {}};
    layer.cache = load_embedding_cache(layer.file);
    layer.keys.reserve(group.chunks.size());
    for (std::size_t i = 0; i < group.chunks.size(); ++i) {
      layer.keys.push_back(embedding_cache_key(model, url, group.chunks[i].text));
      // The layer is appended after this loop, so layers.size() is already the index it will have.
      // All chunks are checked whatever the prefix, so the cache also serves later searches with
      // another prefix.
      if (!layer.cache.contains(layer.keys.back())) missing.emplace_back(layers.size(), i);
    }
    layers.push_back(std::move(layer));
  }
  // With 300 missing texts the requests hold 128, 128 and 44. A batch that fails ends the search
  // before any cache is saved, as saving starts only after the last batch.
  for (std::size_t at = 0; at < missing.size(); at += kBatch) {
    const std::size_t end = std::min(missing.size(), at + kBatch);
    std::vector<std::string> texts;
    for (std::size_t j = at; j < end; ++j) texts.push_back(found->groups[missing[j].first].chunks[missing[j].second].text);
    auto vectors = embed(texts);
    if (!vectors) return error(vectors.error());
    // Vectors are matched to texts by position alone, so a different count would attach them to
    // the wrong chunks.
    if (vectors->size() != texts.size()) return error("embeddings: несовпадение размеров");
    for (std::size_t j = at; j < end; ++j) {
      Layer& layer = layers[missing[j].first];
      // Equal texts of one layer share a key: the first vector is kept, as one request had it.
      layer.cache.try_emplace(layer.keys[missing[j].second], std::move((*vectors)[j - at]));
    }
  }
  std::vector<Candidate> candidates;
  std::uint64_t counted = 0;
  for (std::size_t g = 0; g < found->groups.size(); ++g) {
    const Group& group = found->groups[g];
    const Layer& layer = layers[g];
    save_embedding_cache(layer.file, group.key, layer.cache, layer.keys);
    for (std::size_t i = 0; i < group.chunks.size(); ++i) {
      if (!passes(group.chunks[i].file)) continue;
      const auto it = layer.cache.find(layer.keys[i]);
      if (it == layer.cache.end()) continue;
      candidates.push_back({&group.chunks[i], core::cosine_similarity(query_vector, it->second)});
      // Counts the chunks that passed the prefix and were scored, before any trimming, so the
      // answer's "chunks" can far exceed its results.
      ++counted;
    }
    // Trimming after each group bounds the list, to 40 entries for a limit of 10. Nothing is lost,
    // since a chunk outside the best 40 so far cannot be among the final 10.
    keep_best(candidates, 4 * top_k);
  }
  keep_best(candidates, top_k);
  json results = json::array();
  for (const Candidate& c : candidates)
    results.push_back({{"file", c.chunk->file},
                       {"line", c.chunk->line},
                       {"score", score_number(c.score)},
                       {"text", std::string(core::utf8_prefix(c.chunk->text, kHitTextChars))}});
  // "sharded" is false only when the single group is the whole store, which includes the case
  // where an unreadable layer forced that fallback.
  return {{"chunks", counted},
          {"layers", found->groups.size()},
          {"results", std::move(results)},
          {"sharded", !(found->groups.size() == 1 && found->groups.front().key == kAllGroup)},
          {"signature", found->signature}};
}

}  // namespace qyx::client::codetools
