/*
 * Prices a turn from two snapshots of usage counters, then adds that price to running totals. The
 * record is built first, and keep_turn_cost reads the cost back out of it, so tokens are priced in
 * one place. Each call adds again, so a record must be passed once.
 */
#include "runner/turn_stats.hpp"

#include <cmath>

#include "common/core/json_value.hpp"
#include "llm/pricing.hpp"
#include "llm/session_stats.hpp"

namespace qyx::runner {

using nlohmann::json;

json turn_stats_record(const json& before, const json& after, const llm::LlmSettings& llm, std::uint64_t turn,
                       std::uint64_t ms) {
  auto delta = [&](const char* key) {
    // A missing counter counts as 0. The comparison keeps the unsigned subtraction from wrapping:
    // 100 to 340 gives 240, 340 to 100 gives 0.
    const std::uint64_t end = core::count_member(after, key).value_or(0);
    const std::uint64_t start = core::count_member(before, key).value_or(0);
    return end > start ? end - start : 0;
  };
  const std::uint64_t hit = delta("hit"), miss = delta("miss"), out = delta("out"), requests = delta("requests"),
                      steps = delta("steps");
  double cost = 0.0;
  if (!llm::is_local_base(llm.api_base)) {
    const json priced = llm::compute_turn_cost(llm.model, hit, miss, out);
    if (priced.is_object())
      if (auto it = priced.find("total_usd"); it != priced.end() && it->is_number()) cost = it->get<double>();
  }
  return json{{"kind", "turn_stats"}, {"turn", turn},         {"hit", hit}, {"miss", miss},
              {"out", out},           {"requests", requests}, {"ms", ms},   {"cost_usd", core::finite_or_null(cost)},
              {"steps", steps}};
}

void keep_turn_cost(json& chat_stats, const json& record) {
  const auto it = record.find("cost_usd");
  const double cost = it != record.end() && it->is_number() ? it->get<double>() : 0.0;
  // A free turn, or one whose cost is null, leaves the chat's stats untouched.
  if (!std::isfinite(cost) || cost <= 0) return;
  if (!chat_stats.is_object()) chat_stats = json::object();
  double sum = 0.0;
  if (auto s = chat_stats.find("cost_usd"); s != chat_stats.end() && s->is_number()) sum = s->get<double>();
  // A stored sum that is negative or not finite restarts at 0, so it can't spoil later totals.
  if (!std::isfinite(sum) || sum < 0) sum = 0.0;
  chat_stats["cost_usd"] = sum + cost;
  llm::stats_add_cost(cost);
}

}  // namespace qyx::runner
