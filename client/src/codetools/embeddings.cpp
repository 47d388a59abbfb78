#include "codetools/embeddings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/core/env.hpp"
#include "common/core/file_stamp.hpp"
#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "common/net/http_client.hpp"
#include "common/platform/project_files.hpp"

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

std::string file_key(const fs::path& file) { return fs::absolute(file).lexically_normal().string(); }

// Serialises load-merge-save of one file within this process.
std::mutex& file_mutex(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::mutex> mutexes;
  std::lock_guard lock(guard);
  return mutexes[key];
}

using Entries = std::shared_ptr<const EmbeddingCache>;

// The entries this process last read from or wrote to a cache file, with the file's stamp at
// that moment: a repeated search of an unchanged project neither parses nor rewrites tens of
// megabytes. A file whose stamp changed (another process wrote it) is read again.
struct Held {
  core::FileStamp stamp;
  Entries entries;
  std::size_t components = 0;
  std::uint64_t used = 0;
};

// At most this many vector components (128 MB) stay in memory, over all files; the least
// recently used file goes first, the last one stored always stays.
constexpr std::size_t kHeldComponents = std::size_t{32} << 20;

struct HeldFiles {
  std::mutex mutex;
  std::map<std::string, Held> files;
  std::size_t components = 0;
  std::uint64_t clock = 0;
};

HeldFiles& held_files() {
  static auto* held = new HeldFiles;  // never destroyed: searches may run while the process ends
  return *held;
}

Entries held_entries(const std::string& key, const core::FileStamp& stamp) {
  HeldFiles& h = held_files();
  std::lock_guard lock(h.mutex);
  const auto it = h.files.find(key);
  if (it == h.files.end() || it->second.stamp != stamp) return nullptr;
  it->second.used = ++h.clock;
  return it->second.entries;
}

void drop_held(HeldFiles& h, std::map<std::string, Held>::iterator it) {
  h.components -= it->second.components;
  h.files.erase(it);
}

void hold_entries(const std::string& key, const core::FileStamp& stamp, Entries entries) {
  std::size_t components = 0;
  for (const auto& [_, v] : *entries) components += v.size();
  HeldFiles& h = held_files();
  std::lock_guard lock(h.mutex);
  if (const auto it = h.files.find(key); it != h.files.end()) drop_held(h, it);
  while (!h.files.empty() && h.components + components > kHeldComponents)
    drop_held(h, std::ranges::min_element(h.files, {}, [](const auto& f) { return f.second.used; }));
  h.files.emplace(key, Held{stamp, std::move(entries), components, ++h.clock});
  h.components += components;
}

void forget_entries(const std::string& key) {
  HeldFiles& h = held_files();
  std::lock_guard lock(h.mutex);
  if (const auto it = h.files.find(key); it != h.files.end()) drop_held(h, it);
}

// Reads `entries` straight into vectors, without building the document: a cache file holds
// millions of numbers. Gives what a parse of the whole document and a walk over it would.
class CacheReader : public nlohmann::json_sax<json> {
 public:
  EmbeddingCache cache;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t v) override { return number(static_cast<float>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<float>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(static_cast<float>(v)); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    open(false);
    return true;
  }
  bool end_object() override {
    if (depth_ == 2) in_entries_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    open(true);
    return true;
  }
  bool end_array() override {
    if (depth_ == 3 && in_entries_) {
      if (vector_.empty())
        cache.erase(key_);
      else
        cache.insert_or_assign(key_, std::move(vector_));
      vector_.clear();
    }
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      top_key_ = k;
      // A later `entries` replaces an earlier one, as in the document.
      if (k == "entries") cache.clear();
    }
    if (depth_ == 2 && in_entries_) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    cache.clear();
    return false;
  }

 private:
  // A value opening at `depth_ + 1`.
  void open(bool array) {
    ++depth_;
    if (depth_ == 2 && top_key_ == "entries") {
      in_entries_ = !array;
      if (array) cache.clear();
    }
    if (depth_ == 3 && in_entries_ && !array) cache.erase(key_);
  }
  bool scalar() {
    if (depth_ == 2 && in_entries_) cache.erase(key_);
    if (depth_ == 1 && top_key_ == "entries") cache.clear();
    return true;
  }
  bool number(float x) {
    if (depth_ == 3 && in_entries_) vector_.push_back(x);
    return scalar();
  }

  int depth_ = 0;
  bool in_entries_ = false;
  std::string top_key_;
  std::string key_;
  Vector vector_;
};

EmbeddingCache parse_cache(const std::string& text) {
  CacheReader reader;
  if (!json::sax_parse(text, &reader)) return {};
  return std::move(reader.cache);
}

// What the file holds now: the held entries while its stamp is unchanged, else the file parsed
// (and held under the stamp taken before the read, so a replacement in between shows next time).
// Empty, and `stamp` unset, when the file is missing.
Entries current_entries(const fs::path& file, const std::string& key, std::optional<core::FileStamp>& stamp) {
  static const Entries kEmpty = std::make_shared<const EmbeddingCache>();
  stamp = core::file_stamp(file);
  if (!stamp) {
    forget_entries(key);
    return kEmpty;
  }
  if (Entries held = held_entries(key, *stamp)) return held;
  // Never through a link that leads out of the project (a cloned repository may ship one).
  const auto text = platform::read_qyx_file(file);
  if (!text) {
    stamp.reset();
    return kEmpty;
  }
  auto parsed = std::make_shared<const EmbeddingCache>(parse_cache(*text));
  hold_entries(key, *stamp, parsed);
  return parsed;
}

// {"entries":{...},"layer":group,"version":1} exactly as the document's compact dump writes it,
// without building a value per number: a component is written as the double it widens to.
std::string cache_document(const std::map<std::string_view, const Vector*>& entries, const std::string& group) {
  auto quoted = [](std::string_view text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); };
  std::string out = "{\"entries\":{";
  std::size_t components = 0;
  for (const auto& [k, v] : entries) components += v->size();
  out.reserve(out.size() + entries.size() * 24 + components * 24);
  char number[64];
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) out += ',';
    first = false;
    out += quoted(k);
    out += ":[";
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (i) out += ',';
      const float x = (*v)[i];
      if (!std::isfinite(x)) {
        out += "null";
        continue;
      }
      const char* end = nlohmann::detail::to_chars(number, number + sizeof number, static_cast<double>(x));
      out.append(number, static_cast<std::size_t>(end - number));
    }
    out += ']';
  }
  out += "},\"layer\":";
  out += quoted(group);
  out += ",\"version\":1}";
  return out;
}

// The stamp of the file just renamed into place, taken at once so that a write by another
// process right after it is not mistaken for this one.
thread_local const fs::path* t_writing = nullptr;
thread_local std::optional<core::FileStamp> t_written;
void stamp_written() { t_written = t_writing ? core::file_stamp(*t_writing) : std::nullopt; }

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
  std::optional<core::FileStamp> stamp;
  return *current_entries(file, file_key(file), stamp);
}

void save_embedding_cache(const fs::path& file, const std::string& group, const EmbeddingCache& cache,
                          const std::vector<std::string>& keep_first) {
  const std::string key = file_key(file);
  std::lock_guard lock(file_mutex(key));
  // Another search of this project may have saved vectors since this one loaded the file.
  std::optional<core::FileStamp> stamp;
  const Entries on_disk = current_entries(file, key, stamp);
  const std::uint64_t cap = cache_cap();
  const bool adds = std::ranges::any_of(cache, [&](const auto& entry) { return !on_disk->contains(entry.first); });
  // The file already holds every vector, within the cap: writing it again would change nothing.
  if (stamp && !adds && on_disk->size() <= cap) return;

  // This search's vectors over what the file holds now.
  auto vector_of = [&](const std::string& k) -> const Vector* {
    if (const auto it = cache.find(k); it != cache.end()) return &it->second;
    if (const auto it = on_disk->find(k); it != on_disk->end()) return &it->second;
    return nullptr;
  };
  // The entries written, in key order as the document's object holds them.
  std::map<std::string_view, const Vector*> chosen;
  auto take = [&](std::string_view k, const Vector* v) {
    if (chosen.size() < cap) chosen.emplace(k, v);
  };
  for (const std::string& k : keep_first)
    if (const Vector* v = vector_of(k)) take(k, v);
  for (const auto& [k, v] : cache) take(k, &v);
  for (const auto& [k, v] : *on_disk) take(k, &v);
  // As a reading of the written file gives them back (a non-finite component, written as null,
  // is skipped there).
  auto written = std::make_shared<EmbeddingCache>();
  for (const auto& [k, v] : chosen) {
    Vector back;
    back.reserve(v->size());
    std::ranges::copy_if(*v, std::back_inserter(back), [](float x) { return std::isfinite(x); });
    if (!back.empty()) written->emplace(k, std::move(back));
  }
  const std::string text = cache_document(chosen, group);
  t_writing = &file;
  t_written.reset();
  const auto ok = core::write_atomic(file, text, 0644, core::AtomicWriteHooks{nullptr, stamp_written});
  t_writing = nullptr;
  if (ok && t_written)
    hold_entries(key, *t_written, std::move(written));
  else
    forget_entries(key);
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
