// What the send preparation asks of areas that plan and enrich a turn: the prompt brief, the
// semantic skill suggestions, the skill applicability test, the skill use
// statistics, the knowledge notes and the semantic recall of earlier chat parts. One
// replaceable set; an empty member gives the least answer (empty brief, no
// suggestion, every skill applies, no statistics, no knowledge notes, nothing recalled).
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prompt_services.hpp"
#include "agent/turn_cells.hpp"
#include "llm/llm_settings.hpp"
#include "store/chat_record.hpp"

namespace qyx::runner {

struct PlanServices {
  // {ok, items, skill, skills, hidden_tools, unused_skills, mcp_servers, all_mcp_scores, packs,
  // block, project}.
  std::function<nlohmann::json(std::string_view message, std::string_view project,
                               const std::vector<agent::SkillEntry>& skills, const nlohmann::json& mcp_catalog)>
      build_prompt_brief;
  // [{name, score}, ...].
  std::function<std::vector<nlohmann::json>(std::string_view message, std::string_view project, std::size_t limit)>
      suggest_skills;
  std::function<bool(const agent::SkillEntry& skill, std::string_view message)> skill_applies_to_prompt;
  // Counts one use of each loaded skill in the skill statistics.
  std::function<void(const std::vector<std::string>& loaded)> count_skill_uses;
  std::function<std::string(std::string_view message)> build_knowledge_section;
  // {source, indexed, chunks: [{role, seq, score, text}]}. A raised `stop` means the caller gave up
  // waiting: the call then leaves the chat's index file untouched.
  std::function<nlohmann::json(const store::Chat& chat, std::string_view message, std::size_t limit,
                               std::stop_token stop)>
      index_chat_context;
};

// A copy of the installed set; thread-safe.
PlanServices plan_services();
// Replaces the installed set (at start-up, or in a test); thread-safe.
void install_plan_services(PlanServices services);

// The calls through the installed set, with the least answers above.
nlohmann::json build_prompt_brief(std::string_view message, std::string_view project,
                                  const std::vector<agent::SkillEntry>& skills, const nlohmann::json& mcp_catalog);
std::vector<nlohmann::json> suggest_skills(std::string_view message, std::string_view project, std::size_t limit);
bool skill_applies_to_prompt(const agent::SkillEntry& skill, std::string_view message);
void count_skill_uses(const std::vector<std::string>& loaded);
std::string build_knowledge_section(std::string_view message);
nlohmann::json index_chat_context(const store::Chat& chat, std::string_view message, std::size_t limit,
                                  std::stop_token stop = {});

}  // namespace qyx::runner
