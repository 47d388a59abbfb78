#include "codetools/embeddings.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "common/net/http_client.hpp"

namespace qyx::client::codetools {

using nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultCacheMax = 8000;
// Changing the tag only makes every cached vector a miss once.
constexpr std::string_view kKeyTag("vandrel-embedkey1\xFF", 18);

std::uint64_t cache_cap() {
  const auto raw = core::env_get("QYX_EMBED_CACHE_MAX");
  if (!raw) return kDefaultCacheMax;
  return core::parse_unsigned(*raw, UINT64_MAX, true).value_or(kDefaultCacheMax);
}

// Numeric elements of an array as floats; others skipped.
Vector numbers_of(const json& array) {
  Vector out;
  for (const json& v : array)
    if (v.is_number()) out.push_back(v.get<float>());
  return out;
}

std::mutex& file_mutex(const fs::path& file) {
  static std::mutex guard;
  static std::map<std::string, std::mutex> mutexes;
  std::lock_guard lock(guard);
  return mutexes[fs::absolute(file).lexically_normal().string()];
}

}  // namespace

fs::path embedding_cache_path(const fs::path& root, const std::string& group) {
  if (group == "__all__") return root / ".qyx" / "embeddings.json";
  std::string name;
  for (std::size_t i = 0; i < group.size();) {
    const std::size_t start = i;
    const auto cp = core::decode_utf8(group, i);
    if (cp && (*cp == '-' || core::is_alphanumeric(*cp)))
      name.append(group, start, i - start);
    else
      name += '_';
  }
  return root / ".qyx" / "embeddings.shards" / (name + ".json");
}

EmbeddingCache load_embedding_cache(const fs::path& file) {
  EmbeddingCache cache;
  const auto text = core::read_file(file);
  if (!text) return cache;
  const json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("entries") || !doc["entries"].is_object()) return cache;
  for (const auto& [key, value] : doc["entries"].items()) {
    if (!value.is_array()) continue;
    Vector v = numbers_of(value);
    if (!v.empty()) cache.emplace(key, std::move(v));
  }
  return cache;
}

void save_embedding_cache(const fs::path& file, const std::string& group, const EmbeddingCache& cache,
                          const std::vector<std::string>& keep_first) {
  std::lock_guard lock(file_mutex(file));
  // Another search of this project may have saved vectors since this one loaded the file.
  EmbeddingCache merged = load_embedding_cache(file);
  for (const auto& [key, v] : cache) merged[key] = v;
  const std::uint64_t cap = cache_cap();
  json entries = json::object();
  auto take = [&](const std::string& key, const Vector& v) {
    if (entries.size() >= cap || entries.contains(key)) return;
    json arr = json::array();
    for (float x : v) arr.push_back(std::isfinite(x) ? json(x) : json(nullptr));
    entries[key] = std::move(arr);
  };
  for (const std::string& key : keep_first)
    if (auto it = merged.find(key); it != merged.end()) take(key, it->second);
  for (const auto& [key, v] : merged) take(key, v);
  const json doc = {{"entries", std::move(entries)}, {"layer", group}, {"version", 1}};
  (void)core::write_atomic(file, doc.dump(-1, ' ', false, json::error_handler_t::replace), 0644);
}

std::string embedding_cache_key(const std::string& model, const std::string& base_url, const std::string& text) {
  std::string bytes(kKeyTag);
  bytes.reserve(bytes.size() + model.size() + base_url.size() + text.size() + 3);
  bytes += model;
  bytes += '\xFF';
  bytes += base_url;
  bytes += '\xFF';
  bytes += text;
  bytes += '\xFF';
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(core::siphash13(0, 0, bytes)));
  return hex;
}

std::expected<std::vector<Vector>, std::string> embed_texts(const std::string& base_url, const std::string& model,
                                                            const std::string& key,
                                                            const std::vector<std::string>& texts) {
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The server's embedding settings name the full endpoint URL.
  constexpr std::string_view kSuffix = "/embeddings";
  if (url.ends_with(kSuffix)) url.resize(url.size() - kSuffix.size());
  url += kSuffix;

  net::ClientOptions options;
  options.timeouts.total = std::chrono::seconds(120);
  const net::HttpClient client(options);
  net::Headers headers;
  headers.set("Content-Type", "application/json");
  if (!key.empty()) headers.set("Authorization", "Bearer " + key);
  const json body = {{"input", texts}, {"model", model}};
  const auto answer = client.post(url, body.dump(-1, ' ', false, json::error_handler_t::replace), headers);
  if (!answer) return std::unexpected("embeddings http: " + answer.error().text);
  if (!answer->success()) {
    std::string phrase(net::reason_phrase(answer->status));
    if (phrase.empty()) phrase = "<unknown status code>";
    return std::unexpected("embeddings HTTP " + std::to_string(answer->status) + " " + phrase);
  }
  json doc;
  try {
    doc = json::parse(answer->body);
  } catch (const json::parse_error& e) {
    return std::unexpected(std::string("embeddings json: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array())
    return std::unexpected("embeddings: нет data[]");
  std::vector<Vector> out;
  for (const json& item : doc["data"]) {
    Vector v;
    if (item.is_object() && item.contains("embedding") && item["embedding"].is_array()) v = numbers_of(item["embedding"]);
    if (v.empty()) return std::unexpected("embeddings: пустой вектор");
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Vector> hash_embed_texts(const std::vector<std::string>& texts) {
  std::vector<Vector> out;
  out.reserve(texts.size());
  std::string token;
  for (const std::string& text : texts) {
    Vector v(kHashEmbeddingDims, 0.0f);
    auto add = [&](std::string& t) {
      t += '\xFF';
      v[core::siphash13(0, 0, t) % kHashEmbeddingDims] += 1.0f;
    };
    const std::string lower = core::unicode_lower(text);
    // Byte offsets of every character, for the word runs and the trigrams.
    std::vector<std::size_t> starts;
    std::vector<bool> wordy;
    for (std::size_t i = 0; i < lower.size();) {
      starts.push_back(i);
      const auto cp = core::decode_utf8(lower, i);
      wordy.push_back(cp && (*cp == '_' || core::is_alphanumeric(*cp)));
    }
    starts.push_back(lower.size());
    const std::size_t n = wordy.size();
    for (std::size_t c = 0; c < n;) {
      if (!wordy[c]) {
        ++c;
        continue;
      }
      std::size_t e = c;
      while (e < n && wordy[e]) ++e;
      token.assign(lower, starts[c], starts[e] - starts[c]);
      add(token);
      c = e;
    }
    for (std::size_t c = 0; c + 3 <= n; ++c) {
      token.assign(lower, starts[c], starts[c + 3] - starts[c]);
      add(token);
    }
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    if (sum > 0.0f) {
      const float norm = std::sqrt(sum);
      for (float& x : v) x /= norm;
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace qyx::client::codetools
