// How many tokens the model behind an endpoint accepts: asked of the endpoint itself (its model
// list, then a llama.cpp server's properties) and kept a while in the process-wide context-size
// cache, which also holds sizes the LLM client learned from overflow errors. Also the plain
// model listing of an endpoint.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "llm/llm_settings.hpp"

namespace qyx::llm {

// A probe answers from an entry younger than this without asking the endpoint.
inline constexpr std::chrono::seconds kContextFreshFor{120};
// Entries this old or older are dropped whenever something is stored.
inline constexpr std::chrono::seconds kContextKeptFor{3600};
// Each of the probe's two requests.
inline constexpr std::chrono::seconds kContextProbeTimeout{3};

// Context sizes per endpoint and model, in memory only, behind one mutex. Thread-safe; no lock
// is ever held across a network request.
class ContextSizeCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` is the monotonic clock, replaceable in tests; empty means steady_clock.
  explicit ContextSizeCache(Clock now = {});
  ContextSizeCache(const ContextSizeCache&) = delete;
  ContextSizeCache& operator=(const ContextSizeCache&) = delete;

  // The size stored under `key` less than kContextFreshFor ago.
  std::optional<std::uint64_t> fresh(const std::string& key) const;
  // Drops every entry stored kContextKeptFor ago or earlier, then stores `key` with the
  // current time, replacing an entry of the same key.
  void store(const std::string& key, std::uint64_t n_ctx);
  // The stored size whatever its age (tests and diagnostics).
  std::optional<std::uint64_t> peek(const std::string& key) const;
  std::size_t size() const;

  // A probe of `key` that found no number, and whether one did less than kContextFreshFor
  // ago. Kept apart from the sizes: it is no size, and a stored size wins over it.
  void note_miss(const std::string& key);
  bool missed_recently(const std::string& key) const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point stored_at;
    std::uint64_t n_ctx = 0;
  };
  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::chrono::steady_clock::time_point> misses_;
};

// The one cache of the process.
ContextSizeCache& context_size_cache();

// The base as the cache and the probe use it: white space around it and every trailing "/"
// removed.
std::string context_probe_base(std::string_view api_base);
// context_probe_base, a vertical bar, the model as stored.
std::string context_cache_key(std::string_view api_base, std::string_view model);
// Where a llama.cpp server answers /props: the base without its trailing "/v1" (however many)
// and then without trailing "/".
std::string props_root(std::string_view base);

// Stores in the process-wide cache (see ContextSizeCache::store).
void cache_n_ctx(const std::string& key, std::uint64_t n_ctx);
// A size the LLM client learned from an endpoint's error answer.
void remember_n_ctx(std::string_view api_base, std::string_view model, std::uint64_t n_ctx);

// The context size of settings' endpoint and model, from a fresh cache entry or from the
// endpoint (about 6 s at most); nothing when no usable number came. Never fails; only a found
// size is stored. Blocks the calling thread.
std::optional<std::uint64_t> probe_context_length(const LlmSettings& settings);
std::optional<std::uint64_t> probe_context_length(const LlmSettings& settings, ContextSizeCache& cache);

// The probe for turns and chat views: as probe_context_length, but an endpoint that gave no
// number (most hosted ones list no context size) is not asked again for kContextFreshFor, so
// a turn does not wait on two requests that answered nothing a moment ago. The views of the
// endpoints and profiles ask every time: there a user looks whether a local server has come up.
std::optional<std::uint64_t> probe_context_length_once(const LlmSettings& settings);
std::optional<std::uint64_t> probe_context_length_once(const LlmSettings& settings, ContextSizeCache& cache);

// The settings' context size, lowered to the probed one (probe_context_length_once) when the
// endpoint reports a smaller positive size; the settings' own size on any failure. Blocks like
// the probe.
std::uint64_t probed_context_size(const LlmSettings& settings);

// The endpoint's model list as an answer object (keys in byte order): ok, models (ids in the
// order listed), url, api_base; or ok false with error (and status for an error status).
// `api_base` is normalised first; `api_key`, when not blank, goes out as a bearer token as
// given. Never fails.
nlohmann::json fetch_llm_models(std::string_view api_base, std::string_view api_key);

// The "HTTP 401 Unauthorized" text of an error status.
std::string http_status_text(int status);

}  // namespace qyx::llm
