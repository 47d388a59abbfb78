/*
 * Finds an endpoint's context size by reading its /models answer and then its /props answer, and
 * keeps the number in a ContextSizeCache under the key "base|model". Control runs from
 * probed_context_size through probe_context_length_once, which checks the recorded misses, to
 * probe_context_length, which checks the stored sizes before it asks the network. Sizes and misses
 * sit in two maps behind one mutex, and no cache method is running while a request is under way.
 * fetch_llm_models stands apart: it uses no cache and reports its errors to the caller instead of
 * dropping them.
 */
#include "llm/context_probe.hpp"

#include <algorithm>
#include <initializer_list>

#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "llm/profile_store.hpp"

namespace qyx::llm {

namespace {

// A JSON integer above zero; fractions, negatives, zero and other types are not.
std::optional<std::uint64_t> positive_integer(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  // is_number_integer() is true for unsigned values as well, so the unsigned test has to come
  // first: a number above the int64 range would turn negative here and be lost.
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    return n > 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  return std::nullopt;
}

// The result points into `obj`, so the document must outlive it. Null stands for both a missing
// key and a value that is no object, which lets lookups be chained into positive_integer without
// checks between.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const nlohmann::json* first_model(const nlohmann::json& body) {
  const nlohmann::json* data = member(body, "data");
  if (!data || !data->is_array() || data->empty()) return nullptr;
  return &(*data)[0];
}

// The body as JSON, or nothing for a failed request or a body that is not JSON. The status is
// not looked at: some servers answer their numbers with odd codes.
std::optional<nlohmann::json> get_json(const net::HttpClient& client, const std::string& url,
                                       std::string_view api_key) {
  net::Headers h;
  // Trimming only decides whether the header is sent; the key itself goes out as stored.
  if (!core::trim(api_key).empty()) h.set("Authorization", "Bearer " + std::string(api_key));
  auto r = client.get(url, std::move(h));
  if (!r) return std::nullopt;
  auto j = core::parse_json(r->body);
  if (!j) return std::nullopt;
  return std::move(*j);
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

ContextSizeCache::ContextSizeCache(Clock now) : now_(std::move(now)) {
  // Calling an empty std::function throws, so the default goes in here and the other methods call
  // now_ unchecked.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// An entry stored at 0 s still answers at 119 s and no longer at 120 s. The stale entry stays in
// the map, where peek can still see it, until store drops it. The clock is read before the lock,
// so a caller's own clock function never runs with mu_ held.
std::optional<std::uint64_t> ContextSizeCache::fresh(const std::string& key) const {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.stored_at >= kContextFreshFor) return std::nullopt;
  return it->second.n_ctx;
}

void ContextSizeCache::store(const std::string& key, std::uint64_t n_ctx) {
  auto now = now_();
  std::lock_guard lk(mu_);
  // Old entries are removed only here, so a map that gets no new sizes keeps its old ones. The
  // misses are left alone: probe_context_length_once looks for a fresh size first, so a leftover
  // miss cannot hide this one.
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.stored_at >= kContextKeptFor; });
  entries_[key] = Entry{now, n_ctx};
}

std::optional<std::uint64_t> ContextSizeCache::peek(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.n_ctx;
}

std::size_t ContextSizeCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void ContextSizeCache::note_miss(const std::string& key) {
  auto now = now_();
  std::lock_guard lk(mu_);
  // Uses the same limit as missed_recently, so what is dropped here would no longer have counted
  // as a miss.
  std::erase_if(misses_, [&](const auto& kv) { return now - kv.second >= kContextFreshFor; });
  misses_[key] = now;
}

bool ContextSizeCache::missed_recently(const std::string& key) const {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto it = misses_.find(key);
  return it != misses_.end() && now - it->second < kContextFreshFor;
}

ContextSizeCache& context_size_cache() {
  // Built on the first call, which C++ makes safe when several threads arrive together.
  static ContextSizeCache cache;
  return cache;
}

std::string context_probe_base(std::string_view api_base) {
  // White space goes first, since a blank after the last "/" would otherwise keep the slashes from
  // being seen: "host/v1/ " becomes "host/v1".
  return std::string(strip_trailing_slashes(core::trim(api_base)));
}

std::string context_cache_key(std::string_view api_base, std::string_view model) {
  return context_probe_base(api_base) + "|" + std::string(model);
}

std::string props_root(std::string_view base) {
  // Callers pass the normalised base, but a stray trailing "/" must not hide the "/v1".
  base = strip_trailing_slashes(base);
  while (base.ends_with("/v1")) base.remove_suffix(3);
  // Removing "/v1" can leave a slash at the end, so the strip runs again: "host/api//v1" becomes
  // "host/api/" and then "host/api".
  return std::string(strip_trailing_slashes(base));
}

void cache_n_ctx(const std::string& key, std::uint64_t n_ctx) { context_size_cache().store(key, n_ctx); }

void remember_n_ctx(std::string_view api_base, std::string_view model, std::uint64_t n_ctx) {
  cache_n_ctx(context_cache_key(api_base, model), n_ctx);
}

std::optional<std::uint64_t> probe_context_length(const LlmSettings& settings) {
  return probe_context_length(settings, context_size_cache());
}

std::optional<std::uint64_t> probe_context_length(const LlmSettings& settings, ContextSizeCache& cache) {
  std::string base = context_probe_base(settings.api_base);
  if (base.empty()) return std::nullopt;
  // Must stay equal to what context_cache_key builds, because remember_n_ctx and the miss records
  // use that function; with a different form their entries would not be found here.
  std::string key = base + "|" + settings.model;
  if (auto hit = cache.fresh(key)) return hit;

  net::HttpClient client(net::ClientOptions{.timeouts = {.total = kContextProbeTimeout}});

  std::optional<std::uint64_t> found;
  if (auto models = get_json(client, base + "/models", settings.api_key)) {
    // The first listed model speaks for the endpoint, whichever model is configured.
    const nlohmann::json* first = first_model(*models);
    for (const nlohmann::json* v :
         {first ? member(*first, "context_length") : nullptr, first ? member(*first, "context_window") : nullptr,
          first ? member(*first, "max_model_len") : nullptr, member(*models, "context_length"),
          member(*models, "context_window")}) {
      // Candidates are in order of preference, the first model's own fields before those at the
      // top level. A null pointer, a zero or a string such as "8192" counts as no number and the
      // next one is tried; `found` ends empty when none fits.
      if ((found = positive_integer(v))) break;
    }
  }

  // A llama.cpp server knows the context it was started with, which may be smaller than what
  // the model supports; the smaller answer wins.
  if (auto props = get_json(client, props_root(base) + "/props", settings.api_key)) {
    const nlohmann::json* gen = member(*props, "default_generation_settings");
    for (const nlohmann::json* v :
         {gen ? member(*gen, "n_ctx") : nullptr, member(*props, "n_ctx"), member(*props, "context_length")}) {
      auto n = positive_integer(v);
      // Stops only at a value that is taken. With 32768 from /models and an n_ctx of 8192 the
      // result is 8192; with 4096 from /models that n_ctx is passed over and the remaining fields
      // are still tried. When /models gave nothing, the first positive number is taken.
      if (n && (!found || *n < *found)) {
        found = n;
        break;
      }
    }
  }

  // A failure leaves no trace here, so a caller of this function asks the endpoint again next
  // time; only the _once form remembers it. No lock spans the probe, so two threads may ask at the
  // same time and the later store wins.
  if (found) cache.store(key, *found);
  return found;
}

std::optional<std::uint64_t> probe_context_length_once(const LlmSettings& settings) {
  return probe_context_length_once(settings, context_size_cache());
}

std::optional<std::uint64_t> probe_context_length_once(const LlmSettings& settings, ContextSizeCache& cache) {
  // Returns before a miss could be noted, since without a base there is no endpoint to hold it
  // against.
  if (context_probe_base(settings.api_base).empty()) return std::nullopt;
  const std::string key = context_cache_key(settings.api_base, settings.model);
  // A size stored since the miss (learned from an overflow, or found by a view's probe) wins:
  // the probe answers it from the cache.
  if (!cache.fresh(key) && cache.missed_recently(key)) return std::nullopt;
  auto found = probe_context_length(settings, cache);
  // The miss is timed from the end of the probe. For the next 120 s calls return nothing at once,
  // unless a size is stored meanwhile; after that the endpoint is asked again.
  if (!found) cache.note_miss(key);
  return found;
}

std::string http_status_text(int status) {
  return "HTTP " + std::to_string(status) + " " + std::string(net::reason_phrase(status));
}

std::uint64_t probed_context_size(const LlmSettings& settings) {
  std::uint64_t limit = settings.context_size;
  // The probe can only lower the limit: settings of 131072 with a probed 8192 give 8192, while a
  // probed 1000000 leaves 131072.
  if (auto probed = probe_context_length_once(settings); probed && *probed > 0) limit = std::min(limit, *probed);
  return limit;
}

nlohmann::json fetch_llm_models(std::string_view api_base, std::string_view api_key) {
  std::string base = normalize_api_base(api_base);
  std::string url = base + "/models";
  // Filled in before the request, so a failed answer also tells which URL was asked.
  nlohmann::json out = {{"url", url}, {"api_base", base}};

  net::HttpClient client(net::ClientOptions{.timeouts = {.total = std::chrono::seconds(6)}});
  net::Headers h;
  if (!core::trim(api_key).empty()) h.set("Authorization", "Bearer " + std::string(api_key));
  auto r = client.get(url, std::move(h));
  if (!r) {
    out["ok"] = false;
    out["error"] = r.error().text;
    return out;
  }
  // Unlike get_json, which reads the body whatever the status, this listing treats an error status
  // as a failure and passes the number on.
  if (!r->success()) {
    out["ok"] = false;
    out["error"] = http_status_text(r->status);
    out["status"] = r->status;
    return out;
  }
  // A successful answer whose body is not JSON or has no "data" array still gives ok, with an
  // empty list. Entries without a string id are left out.
  nlohmann::json models = nlohmann::json::array();
  if (auto body = core::parse_json(r->body)) {
    const nlohmann::json* data = member(*body, "data");
    if (data && data->is_array())
      for (const auto& m : *data)
        if (const nlohmann::json* id = member(m, "id"); id && id->is_string()) models.push_back(*id);
  }
  out["ok"] = true;
  out["models"] = std::move(models);
  return out;
}

}  // namespace qyx::llm
