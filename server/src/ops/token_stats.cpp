/*
 * Works out how much of the prompts came from the provider's cache, either for one chat from its
 * trace or for the server from tokens.jsonl. For a chat, a first pass notes the rounds whose tools
 * or system hash changed, and a second turns usage records into points and joins those notes by
 * round. The points are cut to the last n and summed, and those with a low hit share after such a
 * change are listed as breaks. The server variant sums lines that already carry hit and miss.
 */
#include "ops/token_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/settings.hpp"
#include "common/core/ids.hpp"
#include "ops/tail_lines.hpp"
#include "store/trace.hpp"

namespace qyx::ops {

using nlohmann::json;

namespace {

constexpr std::size_t kTraceWindow = 20000;
constexpr std::uint64_t kDefaultLimit = 60;
constexpr std::uint64_t kMaxLimit = 500;
constexpr const char* kNoCacheNote = "провайдер LLM не отдаёт hit/miss для этого чата";

// Accepts a non-negative integer and nothing else: -5, 1.5, a string or a missing member gives no
// value. An `obj` that is not an object does too, so callers need not test it first.
std::optional<std::uint64_t> whole(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool has_kind(const json& rec, const char* kind) {
  if (!rec.is_object()) return false;
  auto it = rec.find("kind");
  return it != rec.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

json member_or_null(const json& rec, const char* key) {
  auto it = rec.find(key);
  return it == rec.end() ? json() : *it;
}

// The dumped text makes a key of any JSON value: round 3 gives "3", and a record without a round
// gives "null".
std::string round_key(const json& rec) { return member_or_null(rec, "round").dump(); }

using PrefixTable = std::map<std::string, std::pair<bool, bool>>;  // round key -> tools, system

// Compares the hashes of each request with the last ones seen, so the records must come in file
// order.
PrefixTable prefix_changes(const std::vector<json>& records) {
  PrefixTable table;
  std::optional<std::string> last_tools, last_system;
  // The first hash seen is no change, as there is nothing to compare it with. A record without the
  // hash leaves `last` alone, so the sequence a, missing, b still shows a change at b.
  auto changed = [](const json& rec, const char* key, std::optional<std::string>& last) {
    auto it = rec.find(key);
    if (it == rec.end() || !it->is_string()) return false;
    const auto& now = it->get_ref<const std::string&>();
    const bool differs = last && *last != now;
    last = now;
    return differs;
  };
  for (const json& rec : records) {
    if (!has_kind(rec, "llm_request")) continue;
    // Two separate calls, because each also updates its own last value and must run for every
    // request.
    const bool tools = changed(rec, "tools_hash", last_tools);
    const bool system = changed(rec, "system_hash", last_system);
    table[round_key(rec)] = {tools, system};
  }
  return table;
}

// A round's answer (`llm_response`) or a side request's usage (`llm_usage`: an empty-answer
// retry, a closing request, a summary) is one request.
std::optional<json> point_of(const json& rec, const PrefixTable& table) {
  if (!has_kind(rec, "llm_response") && !has_kind(rec, "llm_usage")) return std::nullopt;
  auto u = rec.find("usage");
  if (u == rec.end() || !u->is_object()) return std::nullopt;
  const auto prompt = whole(*u, "prompt_tokens");
  // A missing or zero prompt count makes no point, so such a record is not counted as a request
  // either.
  if (!prompt || *prompt == 0) return std::nullopt;
  // The presence of a key counts, whatever its value: a reported hit of 0 is a real miss and
  // belongs in the sums.
  const bool reported = u->contains("prompt_cache_hit_tokens") || u->contains("prompt_cache_miss_tokens");
  std::optional<std::uint64_t> cached = whole(*u, "prompt_cache_hit_tokens");
  if (!cached) {
    auto d = u->find("prompt_tokens_details");
    if (d != u->end()) cached = whole(*d, "cached_tokens");
  }
  // A reported miss count wins; otherwise it is the prompt less the cached part, held at 0 because
  // the numbers are unsigned. Prompt 1000 with cached_tokens 800 and no miss count gives hit 800
  // and miss 200.
  std::uint64_t uncached = *prompt;
  if (auto miss = whole(*u, "prompt_cache_miss_tokens")) uncached = *miss;
  else if (cached) uncached = *prompt > *cached ? *prompt - *cached : 0;
  // A cached_tokens of 0 without the hit or miss keys is not taken as cache reporting. Such a
  // point shows 0 for both and stays out of the sums.
  const bool supported = reported || (cached && *cached > 0);
  std::pair<bool, bool> flags{false, false};
  if (auto it = table.find(round_key(rec)); it != table.end()) flags = it->second;
  return json{{"cache_supported", supported},
              {"hit", supported ? cached.value_or(0) : 0},
              {"miss", supported ? uncached : 0},
              {"out", whole(*u, "completion_tokens").value_or(0)},
              {"prefix_system_changed", flags.second},
              {"prefix_tools_changed", flags.first},
              {"prompt", *prompt},
              {"round", member_or_null(rec, "round")},
              {"ts", member_or_null(rec, "ts")}};
}

// The hit part as a fraction from 0 to 1, and 0 when there is nothing to divide.
double share(std::uint64_t hit, std::uint64_t miss) {
  return hit + miss == 0 ? 0.0 : static_cast<double>(hit) / static_cast<double>(hit + miss);
}

}  // namespace

std::size_t token_stats_limit(const std::uint64_t* limit) {
  // A null pointer means the default of 60; a given 0 becomes 1 and 1000 becomes 500.
  const std::uint64_t n = limit ? *limit : kDefaultLimit;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, kMaxLimit));
}

json chat_token_stats(const std::string& chat_id, std::size_t n) {
  // Stays empty for an id that is refused, and the answer then has its usual shape with zero
  // requests.
  std::vector<json> records;
  // The id becomes a file name: one that could step out of the trace folder is never opened.
  if (core::is_safe_id(chat_id)) records = read_last_json(store::trace_file_path(chat_id), kTraceWindow);
  // Made from all records read, before the points are cut, so the first point kept still knows of
  // a change against the request before it.
  const PrefixTable table = prefix_changes(records);
  std::vector<json> points;
  for (const json& rec : records)
    if (auto p = point_of(rec, table)) points.push_back(std::move(*p));
  // Taken before the cut: `requests` covers the whole window read, while the sums, the ratio and
  // `unsupported` cover the last n points.
  const std::size_t requests = points.size();
  if (points.size() > n) points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(n));

  std::uint64_t hit = 0, miss = 0, supported = 0;
  json breaks = json::array();
  for (const json& p : points) {
    if (!p["cache_supported"].get<bool>()) continue;
    ++supported;
    const auto h = p["hit"].get<std::uint64_t>(), m = p["miss"].get<std::uint64_t>();
    hit += h;
    miss += m;
    const bool tools = p["prefix_tools_changed"].get<bool>(), system = p["prefix_system_changed"].get<bool>();
    const double s = share(h, m);
    // A low share alone is no break; a changed prefix has to go with it. Hit 100 and miss 900 give
    // a share of 0.1, listed as 10.0 percent, whereas the ratio of the whole answer is a fraction.
    // If both prefixes changed, the tools are named as the reason.
    if (s < 0.5 && (tools || system))
      breaks.push_back({{"hit", h},
                        {"miss", m},
                        {"ratio", std::round(s * 1000.0) / 10.0},
                        {"reason", tools ? "tools_schema" : "system_prompt"},
                        {"round", p["round"]}});
  }
  return {{"breaks", breaks},
          {"cache_supported", supported > 0},
          {"chat", chat_id},
          {"hit", hit},
          {"miss", miss},
          {"note", supported > 0 ? "" : kNoCacheNote},
          {"points", points},
          {"ratio", share(hit, miss)},
          {"requests", requests},
          {"unsupported", points.size() - supported}};
}

json server_token_stats(std::size_t n) {
  std::uint64_t hit = 0, miss = 0;
  json points = json::array();
  for (const json& line : read_last_json(base::resolve_data_dir() / "tokens.jsonl", n)) {
    // Members that are missing or not whole numbers count as 0, so every parsed line gives a
    // point.
    json p = {{"hit", whole(line, "hit").value_or(0)},
              {"miss", whole(line, "miss").value_or(0)},
              {"prompt", whole(line, "prompt").value_or(0)}};
    hit += p["hit"].get<std::uint64_t>();
    miss += p["miss"].get<std::uint64_t>();
    points.push_back(std::move(p));
  }
  return {{"hit", hit}, {"miss", miss}, {"points", points}, {"ratio", share(hit, miss)}};
}

}  // namespace qyx::ops
