// The two tools by which the model changes how its own turn goes on: `use_tools` switches on
// further tool packs, `self_tune` asks the planner again and leaves its choice for the next
// round. Both take effect from the next round.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>

#include "agent/tool_executor.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tools {

// Not mine when `packs` holds no text; otherwise the known names are added to the turn's
// active packs in request order.
ArmReply use_tools(const nlohmann::json& args, const agent::ToolExecContext& ctx);

// Plans again with the chat's task (and `reason`), stores the choice in the chat's plan slot,
// traces it and announces it as the `config` event. Stopped when `stop` ends a wait.
ArmReply self_tune(const nlohmann::json& args, const agent::ToolExecContext& ctx, std::stop_token stop);

// The applied configuration of a planner choice: mcp, packs, skill, source "self-tune",
// temperature (null unless finite), thinking.
nlohmann::json applied_plan_json(const agent::PlannerChoice& choice);

}  // namespace qyx::tools
