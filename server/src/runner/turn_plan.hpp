// How a send turn is planned: the base system prompt with the server's address, the plan that
// the `config` event reports, the heuristic plan of the prompt's words, the tool packs of the
// turn, and the history budgets of a send and of a context size.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn_cells.hpp"
#include "llm/llm_settings.hpp"

namespace qyx::runner {

// The address the base prompt names when QYX_API_URL is unset: set once the listener is bound
// (a wildcard bind address names 127.0.0.1). Thread-safe.
void set_served_api_address(std::string_view bind, std::uint16_t port);
std::string served_api_url();

// The fixed base prompt and the note of the server's API address (QYX_API_URL exactly when set).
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

// The data of the `config` event (without `type`).
nlohmann::json config_event_data(const TurnPlan& plan);

// An API base on this machine with a Qwen model (any letter case): no automatic temperature.
bool is_local_qwen(const llm::LlmSettings& llm);

// context × ratio rounded down, the largest 64-bit value past the range.
std::uint64_t budget_of(std::uint64_t context, double ratio);

// The plan of the prompt's words: packs "core", the matching groups in table order, then
// "mcp"; the enabled MCP servers whose lower-cased name occurs in the prompt (as named), or
// the single "__none__".
agent::PlannerChoice heuristic_plan(std::string_view prompt, const std::vector<std::string>& enabled_mcp);

// The fifteen pack names a turn can switch on.
bool is_known_pack(std::string_view name);

// The packs of a turn: the plan's, then the brief's known pack names not yet present, "core"
// in front when missing, "mcp" and "web" appended when missing.
std::vector<std::string> merge_turn_packs(std::vector<std::string> plan_packs, const nlohmann::json& brief_packs);

// The level when it is one of "medium", "high", "off", "low".
std::optional<std::string> plan_thinking(const std::optional<std::string>& thinking);

// QYX_HISTORY_TOKENS as max(50, v) when it holds digits with an optional "+" fitting 64 bits.
std::optional<std::uint64_t> history_tokens_override();

// The history budget of a context size (generation continuations, resume, the context view):
// the override, else context × the active profile's compactRatio (0.6 outside (0.05, 1]),
// within 2000..500000.
std::uint64_t history_token_budget(std::uint64_t context_size);

// The output reserve of the compaction budget: min(max_tokens or 4096, half the context, or 256
// below a context of 514).
std::uint64_t output_reserve(std::optional<std::uint64_t> max_tokens, std::uint64_t context_size);

// The history budget of a send, before the skills: threshold − (tools + 500) within
// 2000..800000; in simple mode max(1500, min(b, context / 4)); the override replaces it.
std::uint64_t send_history_budget(std::uint64_t threshold, std::uint64_t tool_tokens, bool project_manager,
                                  std::uint64_t context_size);
// What a window leaves the history of a request: the context less the answer's reserve, the
// tools and 500 for the system prompt's head and the framing; 0 when nothing is left. A history
// budget is never larger, whatever its floors.
std::uint64_t window_history_room(std::uint64_t context_size, std::uint64_t out_reserve, std::uint64_t tool_tokens);
// The budget less the loaded skills' tokens (each text's count + 16), at least 1000, when any.
std::uint64_t budget_after_skills(std::uint64_t budget, std::uint64_t skill_tokens);

}  // namespace qyx::runner
