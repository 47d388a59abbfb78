// Pre-checks that may answer a tool call in the tool's place: a missing read_file path (with
// similar names nearby), read-only PowerShell pipelines, and commands that destroy data.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qyx::assist {

// Nothing when the call's "path" names an existing file or folder. Otherwise
// {"error": "file not found", "hint", "ok": false, "path", "suggestions"}: up to six entries of
// the path's folder (the current folder for a bare name), by name, whose lower-cased names
// contain, or are contained in, the lower-cased file name.
std::optional<nlohmann::json> suggest_similar_paths(const nlohmann::json& args);

// True when the command is a PowerShell pipeline of reading cmdlets only (Get-*, Select-Object,
// Where-Object, ForEach-Object, Sort-Object, ...) that writes, starts and redirects nothing.
bool is_readonly_powershell(std::string_view command);

// The risk when the command destroys data or stops the machine (rm -rf, Remove-Item -Recurse,
// git reset --hard, git clean -fd, format, del /s, shutdown, reg delete), else nothing.
std::optional<std::string> destructive_command_reason(std::string_view command);

}  // namespace qyx::assist
