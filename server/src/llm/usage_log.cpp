/*
 * Reads token counts out of a model's usage object and feeds them to the session counter, a chat's
 * running totals and the token log. All three take hit and miss from the same two readers, so one
 * usage object is split the same way everywhere. record_request_usage already calls
 * account_llm_usage; calling both for one request would log it twice.
 */
#include "llm/usage_log.hpp"

#include <mutex>

#include "base/settings.hpp"
#include "common/core/json_value.hpp"
#include "llm/session_stats.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/core/time.hpp"

namespace qyx::llm {

using nlohmann::json;

std::optional<std::uint64_t> usage_cached_tokens(std::optional<std::uint64_t> hit, const json& usage) {
  // A reported hit of 0 counts as present, so the nested figure is not consulted.
  if (hit) return hit;
  if (!usage.is_object()) return std::nullopt;
  auto d = usage.find("prompt_tokens_details");
  if (d == usage.end()) return std::nullopt;
  return usage_count(*d, "cached_tokens");
}

std::optional<std::uint64_t> usage_hit_tokens(const json& usage) {
  return usage_cached_tokens(usage_count(usage, "prompt_cache_hit_tokens"), usage);
}

std::optional<std::uint64_t> usage_miss_tokens(const json& usage) {
  if (!usage.is_object()) return std::nullopt;
  if (auto miss = usage_count(usage, "prompt_cache_miss_tokens")) return miss;
  auto prompt = usage_count(usage, "prompt_tokens");
  if (!prompt) return std::nullopt;
  auto hit = usage_hit_tokens(usage).value_or(0);
  // With 1000 prompt tokens and 800 cached this gives 200; with no hit figure the whole prompt
  // counts as missed. The comparison keeps the unsigned subtraction from wrapping.
  return *prompt > hit ? *prompt - hit : 0;
}

json token_log_entry(const std::string& chat_id, const std::optional<LlmUsage>& usage) {
  // Every key is set up front, so each line has the same members; null means unknown, as opposed
  // to a count of 0.
  json e = {{"ts", core::now_rfc3339()}, {"chat", chat_id}, {"prompt", nullptr}, {"hit", nullptr},
            {"miss", nullptr},           {"out", nullptr},  {"cache_supported", false}, {"estimated", false}};
  if (!usage || !usage->is_object()) return e;
  const json& u = *usage;
  auto prompt = usage_count(u, "prompt_tokens");
  auto hit = usage_hit_tokens(u);
  auto miss = usage_miss_tokens(u);
  if (prompt) e["prompt"] = *prompt;
  if (hit) e["hit"] = *hit;
  if (miss) e["miss"] = *miss;
  // The two top-level keys prove support by being there, even at 0. A nested cached_tokens does so
  // only above 0.
  e["cache_supported"] = (hit && *hit > 0) || u.contains("prompt_cache_hit_tokens") || u.contains("prompt_cache_miss_tokens");
  if (auto out = u.find("completion_tokens"); out != u.end()) e["out"] = *out;
  if (auto est = u.find("estimated"); est != u.end() && est->is_boolean()) e["estimated"] = est->get<bool>();
  return e;
}

void add_usage_to_totals(json& totals, const LlmUsage& usage) {
  if (!totals.is_object()) totals = json::object();
  // A total that is missing or not a count starts again from 0.
  auto count_of = [&](const char* key) { return core::count_member(totals, key).value_or(0); };
  totals["requests"] = count_of("requests") + 1;
  totals["hit"] = count_of("hit") + usage_hit_tokens(usage).value_or(0);
  totals["miss"] = count_of("miss") + usage_miss_tokens(usage).value_or(0);
  totals["out"] = count_of("out") + usage_count(usage, "completion_tokens").value_or(0);
  auto est = usage.is_object() ? usage.find("estimated") : usage.end();
  // Overwritten, not accumulated: a measured request after an estimated one sets it back to false.
  totals["estimated"] = usage.is_object() && est != usage.end() && est->is_boolean() && est->get<bool>();
}

void record_request_usage(const std::string& chat_id, const std::optional<LlmUsage>& usage) {
  if (!usage) return;
  stats_add_tokens(usage_hit_tokens(*usage).value_or(0), usage_miss_tokens(*usage).value_or(0),
                   usage_count(*usage, "completion_tokens").value_or(0));
  account_llm_usage(chat_id, usage);
}

void account_llm_usage(const std::string& chat_id, const std::optional<LlmUsage>& usage) {
  // Built before the lock is taken, so lines from concurrent requests may land slightly out of
  // "ts" order.
  std::string line = core::json_compact(token_log_entry(chat_id, usage)) + "\n";
  const auto dir = base::resolve_data_dir();
  (void)core::ensure_dir(dir);
  // One write call per line already keeps lines whole under O_APPEND; the lock keeps it so
  // should the writer ever need more than one call.
  static std::mutex mu;
  std::lock_guard lk(mu);
  (void)core::append_file(dir / "tokens.jsonl", line);
}

}  // namespace qyx::llm
