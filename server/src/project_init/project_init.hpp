// What a project folder on the server's disk holds of the agent harness (AGENTS.md, the five
// docs, the marker .qyx/agent-init.json), whether it is a git repository, its stack and top
// level, and which initialisation steps would run. Reads only; never changes the folder.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace qyx::project_init {

inline constexpr const char* kProjectPathMissing = "project path не найден";

// Any kind of entry, a dangling link included; an error counts as absence.
bool entry_exists(const std::filesystem::path& p);

// The inspection record of the folder (the path is trimmed first): {needs_confirm false, state
// "invalid", error} for an empty path or one that names no folder, else the eleven facts.
// Never fails: a file-system error on one test counts as absence.
nlohmann::json project_init_status(std::string_view path);

// The answer of an initialisation the user has not confirmed: {"ok": false, "error"} for a
// missing folder, else {"ok": true, "needs_confirm": true, "plan": the status}. Writes nothing.
nlohmann::json project_init_plan(std::string_view path);

}  // namespace qyx::project_init
