// The project sandbox (QYX_SANDBOX "1"): the paths a client job names must stay inside the
// chat's project folder. The test is lexical and case-sensitive; the client checks real paths
// again before it touches anything.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qyx::tools {

// True when the sandbox is off, the project is blank, or `path` (relative ones under the
// project) names the project folder or something below it once "\" became "/" and "." and
// ".." segments were resolved.
bool path_inside_project(std::string_view path, std::string_view project);

// "sandbox: путь вне проекта: " and the first `path` or `cwd` of the job's arguments that
// leaves the project; nothing when both stay inside.
std::optional<std::string> sandbox_refusal(const nlohmann::json& job_args, std::string_view project);

}  // namespace qyx::tools
