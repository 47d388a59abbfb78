// How a turn is planned until the full context assembly is built: the base system prompt, the
// agent mode and its reasoning budget, the heuristic plan of a simple-mode turn, the history
// from the chat's anchor, and the history budget of a context size.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/intent_words.hpp"
#include "llm/llm_settings.hpp"
#include "store/chat_record.hpp"

namespace qyx::runner {

// The fixed base prompt and the note of the server's API address (QYX_API_URL).
std::string base_system_prompt();

struct TurnPlan {
  std::string source = "heuristic";  // "heuristic", "llm-plan", "explicit-skill" or "brief-skill"
  std::vector<std::string> skills;     // loaded skills, in loading order
  std::optional<std::string> thinking;  // "off", "low", "medium" or "high"
  std::optional<double> temperature;
  std::vector<std::string> packs;
  std::vector<std::string> mcp;
  bool project_manager = false;
  std::uint64_t reasoning_budget = 0;
  bool local_qwen = false;
};

// The plan of a simple-mode turn: packs core, mcp, web; no MCP servers; no temperature or
// thinking; the reasoning budget 0.12 of the context size.
TurnPlan simple_turn_plan(const llm::LlmSettings& llm);

// The data of the `config` event (without `type`).
nlohmann::json config_event_data(const TurnPlan& plan);

// An API base on this machine with a Qwen model (any letter case): no automatic temperature.
bool is_local_qwen(const llm::LlmSettings& llm);

// context × ratio rounded down, the largest 64-bit value past the range.
std::uint64_t budget_of(std::uint64_t context, double ratio);

// The (role, content) pairs of the user and assistant messages from `anchor` on (from the
// start when the anchor is past the end). The budgeted selection replaces it.
std::vector<agent::HistoryItem> history_from_anchor(const std::vector<store::Message>& messages, std::uint64_t anchor);

}  // namespace qyx::runner
