// Whether a spec is done: its checkboxes, its files and the results of its verification
// commands (run by the caller on the desktop client) give a verdict, recorded in the spec's
// converge.md.
#pragma once
#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

#include "workflow/spec_files.hpp"

namespace qyx::workflow {

inline constexpr std::size_t kConvergeFileChars = 30000;

// What converge_spec would refuse, checked before anyone runs the spec's commands and
// creating nothing: the project folder, the slug, the spec's folder, in that order and with
// converge_spec's texts. Answers the normalised slug.
std::expected<std::string, std::string> check_converge_target(std::string_view project, std::string_view slug);

// `results`: one value per command in run order; `cmd` (text, else "?"), `ok` (boolean, else
// false) and `code` (signed integer, else -1) are read. Answers {"acceptance", "commands_ok",
// "ok", "path", "slug", "tasks", "verdict"}; verdict "converged", "partial" or "failed". Fails
// with the spec root's and the slug's texts, or "spec not found".
SpecResult converge_spec(std::string_view project, std::string_view slug, const std::vector<nlohmann::json>& results);

}  // namespace qyx::workflow
