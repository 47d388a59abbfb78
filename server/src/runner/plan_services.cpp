/*
 * Forwards planning calls to a replaceable set of functions held in one process-wide slot. Each
 * wrapper takes a copy of the set, calls its function if there is one and otherwise returns a
 * neutral result, so callers work the same before anything is installed.
 */
#include "runner/plan_services.hpp"

#include <mutex>

namespace qyx::runner {

using nlohmann::json;

namespace {

std::mutex g_mu;
PlanServices g_services;

}  // namespace

// Returns a copy so that the lock is released before a service runs: a slow service blocks nobody,
// and an install during a call affects only later calls.
PlanServices plan_services() {
  std::lock_guard lk(g_mu);
  return g_services;
}

void install_plan_services(PlanServices services) {
  std::lock_guard lk(g_mu);
  g_services = std::move(services);
}

json build_prompt_brief(std::string_view message, std::string_view project, const std::vector<agent::SkillEntry>& skills,
                        const json& mcp_catalog) {
  auto fn = plan_services().build_prompt_brief;
  if (fn) return fn(message, project, skills, mcp_catalog);
  // Has the keys filled with empty values, so a reader finds arrays where it expects them.
  return json{{"all_mcp_scores", json::array()}, {"block", ""},          {"hidden_tools", json::array()},
              {"items", json::array()},          {"mcp_servers", json::array()}, {"ok", true},
              {"packs", json::array()},          {"project", project},    {"skill", nullptr},
              {"skills", json::array()},         {"unused_skills", json::array()}};
}

std::vector<json> suggest_skills(std::string_view message, std::string_view project, std::size_t limit) {
  auto fn = plan_services().suggest_skills;
  return fn ? fn(message, project, limit) : std::vector<json>{};
}

bool skill_applies_to_prompt(const agent::SkillEntry& skill, std::string_view message) {
  auto fn = plan_services().skill_applies_to_prompt;
  // Without a service every skill applies, so none is filtered out.
  return fn ? fn(skill, message) : true;
}

void count_skill_uses(const std::vector<std::string>& loaded) {
  if (auto fn = plan_services().count_skill_uses) fn(loaded);
}

std::string build_knowledge_section(std::string_view message) {
  auto fn = plan_services().build_knowledge_section;
  return fn ? fn(message) : std::string();
}

json index_chat_context(const store::Chat& chat, std::string_view message, std::size_t limit, std::stop_token stop) {
  auto fn = plan_services().index_chat_context;
  if (fn) return fn(chat, message, limit, std::move(stop));
  // The source "none" marks that nothing was searched.
  return json{{"chunks", json::array()}, {"indexed", 0}, {"source", "none"}};
}

}  // namespace qyx::runner
