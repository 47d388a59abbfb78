// The file tools (`glob`, `grep`, `read_file`, `write_file`, `edit_file`, `patch_file`: a
// `local_fs` job with the tool's action word) and the git tools (`git_log`, `git_diff`,
// `git_status`, `git_commit`, `git_rollback`, `git_checkpoint`: a `local_exec` job with a
// fixed git command line in the project folder). Every text put into a command line is quoted
// for /bin/sh, so the model's text never becomes shell syntax.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tools {

// What every commit of the system stages: the whole work tree but the .qyx folders (at any
// depth), which hold the product's own index and records, so a commit never carries them
// even where they are tracked or not excluded.
inline constexpr const char* kStageWorkTree = "git add -A -- ':/' ':(top,exclude,glob)**/.qyx/**'";

// `text` in POSIX single quotes ("'" becomes "'\''").
std::string shell_quote(std::string_view text);

// The command line of a git tool; nothing for another name, or when a required argument is
// missing or invalid (the call then goes on as if no git tool had that name).
std::optional<std::string> git_command(std::string_view name, const nlohmann::json& args);

ArmReply run_file_git_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                           std::stop_token stop);

}  // namespace qyx::tools
