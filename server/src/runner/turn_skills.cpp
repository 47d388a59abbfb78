/*
 * Narrows skill names from several sources to one short list, then turns that list into texts. A
 * non-empty result of explicit_skills, passed on to select_skills, ends the choice there;
 * otherwise plan, brief and suggestion names are pooled in that order, filtered and capped.
 * load_turn_skills then spends one shared character allowance down the list, so earlier names have
 * first claim on it. Both limits are read from the environment on each call.
 */
#include "runner/turn_skills.hpp"

#include "common/core/strings.hpp"
#include "runner/plan_services.hpp"
#include "runner/turn_tasks.hpp"

namespace qyx::runner {

using nlohmann::json;

namespace {

// The pointer aims into `catalog`, so it is good only while that vector lives unchanged; null
// means the name is not listed.
const agent::SkillEntry* find_skill(const std::vector<agent::SkillEntry>& catalog, std::string_view name) {
  for (const auto& e : catalog)
    if (e.name == name) return &e;
  return nullptr;
}

// Compares with the last kept name only, so a, a, b, a becomes a, b, a and the order stays.
void dedupe_and_cap(std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (auto& n : names)
    if (out.empty() || out.back() != n) out.push_back(std::move(n));
  const std::uint64_t max = env_count("QYX_SKILLS_MAX", 12);
  if (out.size() > max) out.resize(static_cast<std::size_t>(max));
  names = std::move(out);
}

// Checks types before get<double>(), so a malformed entry is skipped instead of throwing. With
// `integer_score` a score of 20 passes at a limit of 20, but 20.0 does not.
std::optional<std::string> scored_name(const json& o, bool integer_score, double at_least) {
  if (!o.is_object()) return std::nullopt;
  auto name = o.find("name");
  auto score = o.find("score");
  if (name == o.end() || !name->is_string() || score == o.end()) return std::nullopt;
  if (integer_score ? !score->is_number_integer() : !score->is_number()) return std::nullopt;
  if (score->get<double>() < at_least) return std::nullopt;
  return name->get<std::string>();
}

}  // namespace

std::vector<std::string> explicit_skills(const std::vector<std::string>& requested, const std::vector<std::string>& stored,
                                         const std::vector<agent::SkillEntry>& catalog) {
  std::vector<std::string> names;
  for (const auto& n : requested.empty() ? stored : requested)
    if (find_skill(catalog, n)) names.push_back(n);
  dedupe_and_cap(names);
  return names;
}

SkillSelection select_skills(const std::vector<std::string>& explicit_list, const std::vector<std::string>& plan_skills,
                             const json& brief, const std::vector<json>& suggestions,
                             const std::vector<agent::SkillEntry>& catalog, std::string_view message) {
  if (!explicit_list.empty()) return {explicit_list, "explicit-skill"};
  std::vector<std::string> wanted = plan_skills;
  if (brief.is_object())
    if (auto it = brief.find("skills"); it != brief.end() && it->is_array())
      for (const auto& s : *it)
        if (auto n = scored_name(s, true, 20)) wanted.push_back(std::move(*n));
  for (const auto& s : suggestions)
    if (auto n = scored_name(s, false, 25.0)) wanted.push_back(std::move(*n));
  std::vector<std::string> names;
  // `e` is tested first because skill_applies_to_prompt needs a real entry.
  for (auto& n : wanted)
    if (const auto* e = find_skill(catalog, n); e && skill_applies_to_prompt(*e, message)) names.push_back(std::move(n));
  dedupe_and_cap(names);
  // Tried only once the filter has left no name at all.
  if (names.empty() && brief.is_object())
    if (auto it = brief.find("skill"); it != brief.end())
      if (auto n = scored_name(*it, true, 30)) return {{std::move(*n)}, "brief-skill"};
  return {std::move(names), std::nullopt};
}

std::vector<LoadedSkill> load_turn_skills(const std::vector<std::string>& selection, const SkillBodyLoader& load) {
  const std::uint64_t total_max = env_count("QYX_SKILL_TOTAL_MAX", 24000);
  std::uint64_t used = 0;
  std::vector<LoadedSkill> out;
  for (const auto& name : selection) {
    auto body = load(name);
    // An unreadable skill uses up none of the allowance.
    if (!body) continue;
    const std::uint64_t left = total_max > used ? total_max - used : 0;
    // With the default 24000, a first text of 23900 characters leaves 100, so the next readable
    // skill ends the loop.
    if (left < 200) break;
    std::string text(core::utf8_prefix(*body, static_cast<std::size_t>(left)));
    used += core::utf8_length(text);
    out.push_back({name, std::move(text)});
  }
  return out;
}

}  // namespace qyx::runner
