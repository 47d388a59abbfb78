/*
 * Gathers what the brief builder needs for one message and passes it on: the skills become
 * BriefSkill rows, the use counts come from the skill statistics and the tools from the shared
 * model catalogue.
 */
#include "packs/brief_service.hpp"

#include "context/prompt_brief.hpp"
#include "packs/skill_catalog.hpp"
#include "plugins/model_catalog.hpp"
#include "packs/skill_stats.hpp"

namespace qyx::packs {

nlohmann::json prompt_brief(std::string_view message, std::string_view project,
                            const std::vector<agent::SkillEntry>& skills, const nlohmann::json& mcp_catalog) {
  std::vector<context::BriefSkill> listed;
  listed.reserve(skills.size());
  for (const auto& s : skills)
    listed.push_back({s.name, s.short_, s.description, std::string(skill_scope_word(s.scope)), s.category});
  const SkillStats stats = load_skill_stats();
  // Held in a local because the builder is given a bare pointer, as with `listed` and `stats`.
  const auto tools = plugins::shared_model_tools();
  return context::build_prompt_brief({.message = message,
                                      .project = project,
                                      .skills = &listed,
                                      .mcp_catalog = &mcp_catalog,
                                      .tools = tools.get(),
                                      .uses = &stats.uses});
}

}  // namespace qyx::packs
