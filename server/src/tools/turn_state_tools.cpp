#include "tools/turn_state_tools.hpp"

#include "tools/pack_tools.hpp"
#include "tools/subagent_tools.hpp"
#include "tools/todo_tools.hpp"

namespace qyx::tools {

ArmReply run_pack_control_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                               std::stop_token stop) {
  if (name == "use_tools") return use_tools(args, ctx);
  if (name == "self_tune") return self_tune(args, ctx, std::move(stop));
  return ArmReply::not_mine();
}

ArmReply run_todo_state_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                             std::stop_token) {
  if (name == "todo_read") return ArmReply::done(todo_read(ctx));
  if (name == "todo_write") return ArmReply::done(todo_write(args, ctx));
  if (name == "state_read") return ArmReply::done(state_read(ctx));
  if (name == "state_write") return ArmReply::done(state_write(args, ctx));
  return ArmReply::not_mine();
}

ArmReply run_subagent_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                           std::stop_token stop) {
  if (name == "spawn_subagent" || name == "spawn_subtask") return ArmReply::done(spawn_subagent(args, ctx));
  if (name == "subagent_output") return subagent_output(args, ctx, std::move(stop));
  if (name == "subagent_list") return ArmReply::done(subagent_list(ctx));
  if (name == "subagent_kill") return ArmReply::done(subagent_kill(args));
  return ArmReply::not_mine();
}

}  // namespace qyx::tools
