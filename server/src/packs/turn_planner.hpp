// The turn planner: one short non-streamed request that lets the chat's own model choose the
// turn's skill, thinking level, sampling values, tool packs and MCP servers, read as strict
// JSON and cleaned against what is available. Every failure is simply no choice.
#pragma once
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn_cells.hpp"
#include "tools/turn_planner.hpp"

namespace qyx::packs {

inline constexpr std::chrono::milliseconds kPlannerLimit = std::chrono::seconds(45);

// One of the fifteen tool pack names, case as written.
bool is_tool_pack_name(std::string_view name);

// The planning instruction for the request's task, skills and MCP servers.
std::string planner_prompt(const tools::PlanRequest& request);

// The model's answer text read and cleaned against the request's skills and servers; nothing
// when it holds no JSON object of the expected shape.
std::optional<agent::PlannerChoice> read_planner_answer(std::string_view content, const tools::PlanRequest& request);

// Nothing, without a request, for an endpoint without a key that is not on this machine or
// for the model "echo"; otherwise one exchange ended after `limit` or when `stop` is raised.
std::optional<agent::PlannerChoice> plan_turn(const tools::PlanRequest& request, std::stop_token stop = {},
                                              std::chrono::milliseconds limit = kPlannerLimit);

// Makes plan_turn the planner that self_tune and the send preparation ask.
void install_turn_planner(std::chrono::milliseconds limit = kPlannerLimit);

}  // namespace qyx::packs
