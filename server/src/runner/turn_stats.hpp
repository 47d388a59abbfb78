// The statistics record of one turn: what the usage counters of the chat's stats grew by, what
// that cost and how long it took.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>

#include "llm/llm_settings.hpp"

namespace qyx::runner {

// {cost_usd, hit, kind: "turn_stats", miss, ms, out, requests, steps, turn}. Deltas of hit, miss,
// out, requests and steps (the tool calls the model asked for, the count every view of the turn
// shows) between the two usage objects (a counter that fell gives 0); the cost is 0.0
// for an endpoint on this machine (llm::is_local_base) without asking the price table, else
// the table's total_usd (0.0 when it has none), null when not finite.
nlohmann::json turn_stats_record(const nlohmann::json& before, const nlohmann::json& after, const llm::LlmSettings& llm,
                                 std::uint64_t turn, std::uint64_t ms);

// Keeps a turn's cost, priced once by its record: added to the chat's `stats.cost_usd` and to the
// session's stored cost, which every view sums instead of pricing tokens again.
void keep_turn_cost(nlohmann::json& chat_stats, const nlohmann::json& record);

}  // namespace qyx::runner
