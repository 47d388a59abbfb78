// Skill files by scope and name: reading, writing (system skills are read-only), the project's
// own skills folder, and the skill tree grouped by category.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/prompt_services.hpp"

namespace qyx::packs {

// "system"/"системный", "user"/"global"/"пользовательский", "project"/"проект" (trimmed, any
// case); nothing for any other word.
std::optional<agent::SkillScope> parse_skill_scope(std::string_view word);

// <project>/.qyx/skills, created when missing; "project path не существует" when the project is
// not an existing folder.
std::expected<std::filesystem::path, std::string> project_skills_dir(std::string_view project);

// The folder holding the scope's skills: the root's system or user, or the project's own skills
// folder ("нужен project" for an empty project; made when missing).
std::expected<std::filesystem::path, std::string> skill_scope_folder(agent::SkillScope scope, std::string_view project);

// The whole SKILL.md of the named skill, or the message for the user.
std::expected<std::string, std::string> read_skill_md(agent::SkillScope scope, std::string_view name,
                                                      std::string_view project);

// The text to store under `name`: the content's front matter with its name line(s) set to the
// name (a name line added as the second line when there is none), or a new front matter with
// the content's first line as the description ("skill" for empty content).
std::string build_skill_md(std::string_view name, std::string_view content);

// Writes the user or project skill (atomically) and returns its entry as read back; the system
// scope is refused before anything else.
std::expected<agent::SkillEntry, std::string> save_skill_md(agent::SkillScope scope, std::string_view name,
                                                            std::string_view content, std::string_view project);

// {"ok":true,"project":..,"total":n,"tree":[{category,label,skills:[..]}]}: the catalogue's
// skills grouped under project, cad, office, web and general (groups without skills left out).
nlohmann::json skills_tree_json(std::string_view project);

}  // namespace qyx::packs
