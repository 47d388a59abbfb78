// The workflow dispatcher of the tier-2 tools, asked after the code-intelligence and git
// dispatchers; today it owns the spec moves and checks.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "tools/tool_arm.hpp"

namespace qyx::tier2 {

// The argument's text trimmed of white space at both ends; "" when it is missing or not text.
std::string arg_str(const nlohmann::json& args, std::string_view key);

// Where a workflow tool works: the `path` argument, else `root`, else the chat's project
// (untrimmed, may be empty). Nothing is checked.
std::string base_folder(const nlohmann::json& args, std::string_view project);

// spec_move: id from `spec_id`, `from`, `name`; status from `to_status`, `to`; works in the
// base folder; its failures are the call's failure texts. spec_validate: `name`, else `id`,
// always in the chat's project; always a JSON value. Any other name is not mine.
tools::ArmReply t2b_dispatch(std::string_view name, const nlohmann::json& args, std::string_view project);

}  // namespace qyx::tier2
