// The planner a turn asks for its temperature, thinking level, skill, tool packs and MCP
// servers; the packs area installs the model-backed one at start-up (packs/turn_planner.hpp). Until
// one is installed the planner gives no choice, and its callers take that path.
#pragma once
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prompt_services.hpp"
#include "agent/turn_cells.hpp"
#include "llm/llm_settings.hpp"

namespace qyx::tools {

struct PlanRequest {
  std::string task;  // the user's message, or what the turn asks to be planned
  std::string project_path;
  std::vector<agent::SkillEntry> skills;
  std::vector<std::string> mcp_servers;  // the client's enabled servers
  llm::LlmSettings llm;
};

using TurnPlanner = std::function<std::optional<agent::PlannerChoice>(const PlanRequest&, std::stop_token)>;

// Replaces the installed planner (an empty one gives no choice) and returns the one before.
// Thread-safe.
TurnPlanner install_turn_planner(TurnPlanner planner);

// The installed planner's choice; nothing when it gives none, or when none is installed.
// Blocking; `stop` ends the wait with nothing.
std::optional<agent::PlannerChoice> plan_turn(const PlanRequest& request, std::stop_token stop = {});

}  // namespace qyx::tools
