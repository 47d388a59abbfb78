// The skill catalogue: the skills one chat or project sees, read afresh from the skill folders
// of the three scopes on every call, and its JSON list.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prompt_services.hpp"

namespace qyx::packs {

using agent::SkillEntry;
using agent::SkillScope;

// "system", "user", "project".
std::string_view skill_scope_word(SkillScope scope);

// The set-up, then the system and user skills, and for a non-empty project the project's
// .qyx/skills, .agents/skills (when the project folder exists) and the root's
// projects/<fnv1a64_hex of the path as given>; one entry per name (a higher scope wins, within a
// scope the folder read later), sorted by the names' bytes. Never fails: what cannot be read is
// left out.
std::vector<SkillEntry> load_skill_catalog(std::string_view project);

// Adds each skill folder of `dir` (links followed) to `catalog` under the precedence above; with
// `confine` given, only those whose SKILL.md lies inside that folder (the project's real path).
void scan_skill_dir(std::map<std::string, SkillEntry>& catalog, const std::filesystem::path& dir, SkillScope scope,
                    const std::optional<std::string>& project, const std::filesystem::path& confine = {});

// The entry of the skill folder, or nothing when its SKILL.md cannot be read as UTF-8 text.
std::optional<SkillEntry> read_skill_entry(const std::filesystem::path& folder, SkillScope scope,
                                           const std::optional<std::string>& project);

// One object per catalogue entry with its fields and `uses` (from the statistics), keys in byte
// order.
nlohmann::json skills_list_json(std::string_view project);
// The same for a catalogue already loaded.
nlohmann::json skills_list_json(const std::vector<SkillEntry>& catalog);

}  // namespace qyx::packs
