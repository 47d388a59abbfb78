// Which skills a turn gets and how much of their texts is loaded.
#include <gtest/gtest.h>

#include <map>

#include "runner/plan_services.hpp"
#include "runner/turn_skills.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::runner;
using nlohmann::json;
using qyx::testing::ScopedEnv;
using V = std::vector<std::string>;

namespace {

// Checks how a turn's skills are chosen and how much of their text is loaded. The catalog built
// here gives its entries a name and nothing else, so a selection rests on names, scores, the
// limits and the installed services. The selection tests send it through explicit_skills and
// select_skills; the loading test hands load_turn_skills a lookup over a map instead. The limits
// come from environment variables and the services are installed globally, so a test has to pin or
// put back what it depends on.
std::vector<agent::SkillEntry> catalog(const V& names) {
  std::vector<agent::SkillEntry> c;
  for (const auto& n : names) c.push_back(agent::SkillEntry{n, "", "", {}, {}});
  return c;
}

}  // namespace

TEST(TurnSkills, ExplicitListKeepsCatalogNamesAndFarDuplicates) {
  ScopedEnv max("QYX_SKILLS_MAX", nullptr);
  const auto cat = catalog({"a", "b", "c"});
  // zz is not in the catalog and goes, the second of two adjacent a's collapses, and the a after b
  // stays. The list in second place, c, counts when the first is empty.
  EXPECT_EQ(explicit_skills({"a", "b", "a", "a", "zz"}, {"c"}, cat), (V{"a", "b", "a"}));
  EXPECT_EQ(explicit_skills({}, {"c", "zz"}, cat), (V{"c"}));
  auto sel = select_skills({"a", "b", "a"}, {"c"}, json::object(), {}, cat, "m");
  EXPECT_EQ(sel.names, (V{"a", "b", "a"}));
  EXPECT_EQ(sel.source, "explicit-skill");
  ScopedEnv zero("QYX_SKILLS_MAX", "0");
  EXPECT_TRUE(explicit_skills({"a"}, {}, cat).empty());
}

TEST(TurnSkills, BuiltListScoresAndBriefFallback) {
  ScopedEnv max("QYX_SKILLS_MAX", nullptr);
  const auto cat = catalog({"plan", "b19", "b20", "s24", "s25", "brief", "no"});
  // Scores sit on both sides of the bounds: 19 is out and 20 in for the brief, 24.9 out and 25 in
  // for suggestions. bf and gone score high enough but are missing from the catalog.
  const json brief = {{"skills", {{{"name", "b19"}, {"score", 19}}, {{"name", "b20"}, {"score", 20}},
                                  {{"name", "bf"}, {"score", 20.5}}, {{"name", "gone"}, {"score", 90}}}},
                      {"skill", {{"name", "brief"}, {"score", 30}}}};
  const std::vector<json> suggestions = {{{"name", "s24"}, {"score", 24.9}}, {{"name", "s25"}, {"score", 25}}};
  auto sel = select_skills({}, {"plan", "no"}, brief, suggestions, cat, "msg");
  EXPECT_EQ(sel.names, (V{"plan", "no", "b20", "s25"}));
  EXPECT_FALSE(sel.source);

  // The applicability test of the installed services drops a skill.
  PlanServices services;
  services.skill_applies_to_prompt = [](const agent::SkillEntry& e, std::string_view) { return e.name != "no"; };
  install_plan_services(services);
  EXPECT_EQ(select_skills({}, {"plan", "no"}, json::object(), {}, cat, "msg").names, (V{"plan"}));
  // The hook would otherwise go on dropping "no" in later selections.
  install_plan_services({});

  // With no skill allowed the brief's own skill still comes in, from a score of 30.
  ScopedEnv zero("QYX_SKILLS_MAX", "0");
  auto fallback = select_skills({}, {"plan"}, brief, suggestions, cat, "msg");
  EXPECT_EQ(fallback.names, (V{"brief"}));
  EXPECT_EQ(fallback.source, "brief-skill");
  json low = brief;
  low["skill"]["score"] = 29;
  EXPECT_TRUE(select_skills({}, {"plan"}, low, suggestions, cat, "msg").names.empty());
}

TEST(TurnSkills, LoadingWithinTheTotalAllowance) {
  const std::map<std::string, std::string> bodies = {
      {"a", std::string(20000, 'a')}, {"b", std::string(10000, 'b')}, {"c", std::string(500, 'c')}};
  auto load = [&](const std::string& n) -> std::optional<std::string> {
    auto it = bodies.find(n);
    return it == bodies.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  {
    ScopedEnv total("QYX_SKILL_TOTAL_MAX", nullptr);
    const auto loaded = load_turn_skills({"missing", "a", "b", "c"}, load);
    // a takes 20000 characters and b is cut to 4000, which uses up 24000 and leaves c out; missing
    // has no text and is skipped.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].text.size(), 20000u);
    EXPECT_EQ(loaded[1].text, std::string(4000, 'b'));
  }
  ScopedEnv total("QYX_SKILL_TOTAL_MAX", "150");
  // An allowance of 150 yields nothing, not a 150-character piece of a.
  EXPECT_TRUE(load_turn_skills({"a", "c"}, load).empty());
}
