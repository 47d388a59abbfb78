// The context assembly of a send, between recording the user's message and starting the
// generation: mode, MCP catalogue, skills, brief, plan, packs, compaction budget, tool list,
// history budget and selection, and the context blocks (before the turn opens); then the system
// prompt, image descriptions and the last context blocks, and the sent content (after).
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_turn.hpp"
#include "agent/intent_words.hpp"
#include "context/compact_policy.hpp"
#include "llm/llm_settings.hpp"
#include "runner/generation.hpp"
#include "runner/send.hpp"
#include "runner/turn_plan.hpp"
#include "runner/turn_skills.hpp"

namespace qyx::runner {

struct TurnPlanning {
  TurnPlan plan;
  llm::LlmSettings llm;
  std::string message;  // the user's message of the turn
  nlohmann::json brief;
  std::vector<LoadedSkill> skills;
  context::CompactBudget budget;
  std::uint64_t tool_tokens = 0;
  std::uint64_t history_budget = 0;
  std::vector<agent::HistoryItem> history;
  std::string history_summary;  // the chat's summary when the history was selected
  std::optional<std::pair<std::uint64_t, std::uint64_t>> anchor_change;
  bool summary_retry_only = false;  // the change only asks again for a summary that failed
  std::vector<std::string> images;
  std::string system_prompt;
  nlohmann::json stats_before;
  std::chrono::steady_clock::time_point started;
};

// The MCP servers whose tools the turn offers: the chat's in project-manager mode; none in
// simple mode ("__none__": an empty filter would offer every client MCP tool).
std::vector<std::string> turn_tool_mcp_servers(bool project_manager, const store::Chat& chat);

// The tools a request of `chat` offers: `deps`' builder over the chat's packs and plugins and the
// MCP servers of the mode, within the schema share of a window of `context_size`. The send, the
// generation and the context view's forecast all ask this, so they agree; never null.
agent::SharedToolList turn_tool_list(const agent::TurnDeps& deps, const hub::HubDispatchPtr& hub,
                                     const store::Chat& chat, bool project_manager, std::uint64_t context_size);

// Steps up to the context blocks of the brief; changes and stores the chat.
TurnPlanning plan_send_turn(const TurnServices& services, const std::string& chat_id, store::Chat& chat,
                            const SendReq& req);

// The system prompt, the image descriptions, the context blocks and the sent content; the turn
// stores the chat with its first resume point.
void finish_send_prompt(const std::string& chat_id, store::Chat& chat, const SendReq& req, TurnPlanning& planned);

}  // namespace qyx::runner
