// User-defined local tools: one JSON definition per file in the local tools folder, read afresh
// on every use, sorted by name, listed as JSON and run through the process runner.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/process_runner.hpp"

namespace qyx::client::bridge {

struct LocalTool {
  std::string name;
  std::string description;
  std::string kind = "cmd";
  std::string command;
  std::optional<std::string> cwd;
};

// The definitions of local_tools_dir() (the *.json files, subfolders not searched), sorted by
// name with a stable sort; unreadable, non-UTF-8, malformed and nameless files are left out.
std::vector<LocalTool> load_local_tools();
std::vector<LocalTool> load_local_tools(const std::filesystem::path& dir);

// An array of {command, cwd (when set), description, kind, name}.
nlohmann::json local_tools_to_json(const std::vector<LocalTool>& tools);

// The first tool whose name equals `name` byte for byte.
std::optional<LocalTool> find_local_tool(const std::vector<LocalTool>& tools, std::string_view name);

// How a tool's command runs: its kind, command and cwd, the runner's default time limit, the
// process tree killed on time-out.
RunRequest local_tool_request(const LocalTool& tool);

// The run result of local_tool_request(tool).
nlohmann::json run_local_tool(const LocalTool& tool);

}  // namespace qyx::client::bridge
