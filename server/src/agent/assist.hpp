// Pre-checks that may answer a tool call in the tool's place: a missing read_file path (with
// similar names nearby), read-only PowerShell pipelines, and commands that destroy data.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qyx::assist {

// Nothing when the call's trimmed "path" is blank or names an existing file or folder; a
// relative path is taken inside `project` (the chat's project folder), and without a project
// it is not checked. Otherwise {"error": "file not found", "hint", "ok": false, "path",
// "suggestions"}: up to six entries of the path's folder, by name, whose lower-cased names
// contain, or are contained in, the lower-cased file name, written as the path's folder was.
std::optional<nlohmann::json> suggest_similar_paths(const nlohmann::json& args, std::string_view project);

// True when the command looks like PowerShell: it holds one of a fixed set of cmdlet names or
// PowerShell marks ("$env:", "$_.", "ErrorAction"), whether they read or write.
bool is_readonly_powershell(std::string_view command);

// The risk when the command destroys data or stops the machine: "удаление рекурсивно" (rm -rf,
// Remove-Item -Recurse), "потеря незакоммиченных изменений" (git reset --hard, git clean -fd),
// "destructive system command" (format, del /s, shutdown), "удаление ветки реестра"
// (reg delete); else nothing.
std::optional<std::string> destructive_command_reason(std::string_view command);

}  // namespace qyx::assist
