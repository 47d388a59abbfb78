// Which skills a send turn gets and their texts: the skills the user picked (request, else the
// chat's stored ones), or else those the plan, the prompt brief and the semantic suggestions
// point to; texts loaded within QYX_SKILL_TOTAL_MAX characters.
#pragma once
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prompt_services.hpp"

namespace qyx::runner {

struct LoadedSkill {
  std::string name;
  std::string text;
};

// The request's skills (else the stored ones) that are in the catalogue, adjacent duplicates
// dropped, at most QYX_SKILLS_MAX (default 12).
std::vector<std::string> explicit_skills(const std::vector<std::string>& requested, const std::vector<std::string>& stored,
                                         const std::vector<agent::SkillEntry>& catalog);

struct SkillSelection {
  std::vector<std::string> names;
  std::optional<std::string> source;  // "explicit-skill" or "brief-skill" when it decides the plan source
};

// The explicit list when not empty; else the plan's skills, the brief's skills scoring an
// integer of at least 20 and the suggestions scoring at least 25, kept when in the catalogue
// and applicable, adjacent duplicates dropped, at most QYX_SKILLS_MAX; else the brief's single
// skill when it scores an integer of at least 30.
SkillSelection select_skills(const std::vector<std::string>& explicit_list, const std::vector<std::string>& plan_skills,
                             const nlohmann::json& brief, const std::vector<nlohmann::json>& suggestions,
                             const std::vector<agent::SkillEntry>& catalog, std::string_view message);

using SkillBodyLoader = std::function<std::optional<std::string>(const std::string& name)>;

// The texts in selection order: unreadable skills skipped, each cut to the allowance left of
// QYX_SKILL_TOTAL_MAX (default 24000); loading stops when less than 200 characters are left.
std::vector<LoadedSkill> load_turn_skills(const std::vector<std::string>& selection, const SkillBodyLoader& load);

}  // namespace qyx::runner
