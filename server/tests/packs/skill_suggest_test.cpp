// Skill suggestion and the skill vector store, with an injected embedder of fixed vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <condition_variable>

#include "common/core/json_read.hpp"
#include "packs/skill_catalog.hpp"
#include "packs/skill_stats.hpp"
#include "packs/skill_suggest.hpp"
#include "packs/skill_vectors.hpp"
#include "server/tests/packs/skill_fixture.hpp"

using namespace qyx;
using namespace qyx::testing;
using nlohmann::json;
using V = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// Answers each text with the vector of the first prefix it starts with ([0, 1] otherwise) and
// records every call's texts.
struct FixedEmbedder {
  // Searched in order and the first match wins, so a longer prefix must stand before a shorter one
  // it begins with. An empty prefix matches any text.
  std::vector<std::pair<std::string, std::vector<float>>> by_prefix;
  std::optional<std::size_t> answer_only;  // fewer vectors than texts
  // Guards calls, which the embed callback appends to and skills_embedded reads.
  std::mutex mu;
  std::vector<V> calls;

  // The callback captures this, so the object must outlive any suggestion made while it is
  // installed. A test that makes several in a loop has to uninstall each before it goes out of
  // scope.
  void install(bool ready = true) {
    packs::install_skill_embedder({.ready = [ready] { return ready; },
                                   .embed = [this](const V& texts) -> std::expected<std::vector<std::vector<float>>, std::string> {
                                     std::lock_guard lock(mu);
                                     calls.push_back(texts);
                                     std::vector<std::vector<float>> out;
                                     for (const auto& t : texts) {
                                       std::vector<float> v{0.0f, 1.0f};
                                       for (const auto& [p, vec] : by_prefix)
                                         if (t.starts_with(p)) {
                                           v = vec;
                                           break;
                                         }
                                       out.push_back(v);
                                     }
                                     // The cut comes after the call was recorded, so calls still
                                     // holds the full list of texts although fewer vectors are
                                     // returned.
                                     if (answer_only) out.resize(*answer_only);
                                     return out;
                                   }});
  }
  // The first text of a call is the prompt, hence the minus one: a call with six texts embedded
  // five skills. An index beyond the recorded calls throws.
  std::size_t skills_embedded(std::size_t call) {
    std::lock_guard lock(mu);
    return calls.at(call).size() - 1;
  }
};

using SkillSuggest = SkillRoot;
using SkillVectors = SkillRoot;

// The pointer leads into items, so the vector must stay alive and unchanged while it is used. A
// null result means the skill was not offered.
const json* item(const std::vector<json>& items, const std::string& name) {
  for (const auto& i : items)
    if (i["name"] == name) return &i;
  return nullptr;
}

// A unit vector whose cosine with [1, 0] is c: for 0.8234 the second part is about 0.567. c must
// lie within -1 to 1, or the root is not a number.
std::vector<float> at_cosine(float c) { return {c, std::sqrt(1.0f - c * c)}; }

}  // namespace

// A limit of 0 still yields one item. With blank text the listing goes by name, the priority 4
// serves as the score, and a skill with "auto: off" is listed as well.
TEST_F(SkillSuggest, ABlankTextListsTheFirstSkillsByName) {
  const fs::path project = t.path() / "proj";
  put(project / ".qyx" / "skills", "aa", "---\nname: aa\nauto: off\npriority: 4\nwhen_to_use: when\n---\n");
  const auto items = packs::suggest_skills("  \n", project.string(), 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], json({{"name", "aa"}, {"short", ""}, {"scope", "project"}, {"tags", json::array()}, {"score", 4},
                            {"lexical", 4}, {"semantic", 0.0}, {"why", "when"}, {"related", json::array()},
                            {"category", "project"}}));
  // Both searches must hit the same position, which proves the zero is printed as 0.0 and not as
  // 0; the comparison above would accept either.
  EXPECT_EQ(items[0].dump().find("\"semantic\":0.0"), items[0].dump().find("\"semantic\""));
  // Without a project "aa" is gone, and the first three by name start at "autocad".
  const auto three = packs::suggest_skills("", "", 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["name"], "autocad");
  EXPECT_EQ(three[2]["name"], "marketing");
}

// No embedder is installed here, so scores come from shared words and statistics alone. The first
// table sets the word points, the second shows how counts shift them.
TEST_F(SkillSuggest, LexicalPointsPriorityAndStatistics) {
  user("pdf-tools", "---\nname: pdf-tools\ndescription: reads pdf files\n---\n");
  user("shipit", "---\nname: shipit\ndescription: deploy the app; пишет код\n---\n");
  user("prio", "---\nname: prio\npriority: 5\ndescription: nothing shared\n---\n");
  struct Case {
    const char* text;
    const char* skill;
    std::int64_t lexical;
  } cases[] = {{"pdf", "pdf-tools", 17}, {"deploy now", "shipit", 8}, {"мой код", "shipit", 8},
               {"pdf v2 ИИ", "prio", 0}, {"pdf", "prio", 0}};
  for (const auto& c : cases) {
    // The limit of 20 is above the eight skills present, so a missing one was filtered out and not
    // cut off by the limit.
    const auto items = packs::suggest_skills(c.text, "", 20);
    const json* i = item(items, c.skill);
    // A skill the text shares no word with is not offered, whatever its priority.
    ASSERT_EQ(i != nullptr, c.lexical > 0) << c.text;
    if (!i) continue;
    EXPECT_EQ((*i)["lexical"], c.lexical) << c.text;
    EXPECT_EQ((*i)["semantic"], 0.0);
  }
  // Prompts that name no skill's topic get no suggestion from the built-in catalogue.
  for (const char* text : {"составь план работ", "нарисуй схему", "максимально коротко"})
    EXPECT_EQ(json(packs::suggest_skills(text, "", 6)), json::array()) << text;
  struct Counts {
    std::uint64_t uses, helpful, bad;
    std::int64_t lexical;
  } counts[] = {{40, 0, 0, 22}, {0, 15, 0, 27}, {0, 0, 12, 7}, {20, 10, 0, 27}, {3, 0, 0, 17}};
  for (const auto& c : counts) {
    packs::SkillStats s;
    s.uses["pdf-tools"] = c.uses;
    s.helpful["pdf-tools"] = c.helpful;
    s.bad["pdf-tools"] = c.bad;
    // A fresh object replaces the whole file, so the rows do not add up.
    ASSERT_TRUE(packs::save_skill_stats(s));
    const auto items = packs::suggest_skills("pdf", "", 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["name"], "pdf-tools");
    EXPECT_EQ(items[0]["lexical"], c.lexical) << c.uses << "/" << c.helpful << "/" << c.bad;
    // With no semantic part the final score equals the lexical one.
    EXPECT_EQ(items[0]["score"], static_cast<double>(c.lexical));
  }
}

TEST_F(SkillSuggest, SemanticScoresMixIntoTheRanking) {
  user("near", "---\nname: near\ndescription: zzz\n---\n");
  user("away", "---\nname: away\ndescription: zzz\n---\n");
  FixedEmbedder e;
  // The text embedded for a skill begins with its name and a space, which is what these prefixes
  // rely on. Skills not listed get [0, 1], at a right angle to the prompt's vector.
  e.by_prefix = {{"query text", {1.0f, 0.0f}}, {"near ", at_cosine(0.8234f)}, {"away ", at_cosine(-0.3f)}};
  e.install();
  const auto items = packs::suggest_skills("query text", "", 20);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0]["name"], "near");
  // The cosine 0.8234 is shown as a percentage with one decimal, 82.3. The score 49.4 equals 0.6
  // times 82.34 after the same rounding, as the prompt and this skill share no word.
  EXPECT_EQ(items[0]["semantic"], 82.3);
  EXPECT_EQ(items[0]["score"], 49.4);
  // Checks the printed form: the number must end at 82.3 with no tail of float digits.
  EXPECT_NE(items[0].dump().find("\"semantic\":82.3,"), std::string::npos) << items[0].dump();
  // Far from the text and no word in common: not offered.
  EXPECT_FALSE(item(items, "away"));
  // Iteration follows the sorted keys of the object. Unlike the blank-text listing, these items
  // also carry description, hash and project.
  V keys;
  for (auto it = items[0].begin(); it != items[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (V{"category", "description", "hash", "lexical", "name", "project", "related", "scope", "score",
                     "semantic", "short", "tags", "why"}));
}

TEST_F(SkillSuggest, AnEmbedderNotReadyOrTooSlowLeavesTheRankingLexical) {
  FixedEmbedder e;
  // The empty prefix gives all texts the same vector, so any semantic score would be far from zero
  // if the embedder were asked by mistake.
  e.by_prefix = {{"", {1.0f, 0.0f}}};
  e.install(false);
  for (const auto& i : packs::suggest_skills("egm review", "", 20)) EXPECT_EQ(i["semantic"], 0.0);
  EXPECT_TRUE(e.calls.empty());
  EXPECT_FALSE(fs::exists(root() / "skill_vectors.json"));

  // An answer that does not come within the limit: dropped, nothing stored.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared ownership is needed because the callback may still be running after suggest_skills has
  // given up on it, even when this test has ended.
  auto gate = std::make_shared<Gate>();
  packs::install_skill_embedder({.ready = [] { return true; },
                                 .embed = [gate](const V& texts) -> std::expected<std::vector<std::vector<float>>, std::string> {
                                   std::unique_lock lock(gate->mu);
                                   // The predicate covers spurious wakeups and the case where the
                                   // gate opens before the wait begins.
                                   gate->cv.wait(lock, [&] { return gate->open; });
                                   return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1.0f});
                                 },
                                 .limit = 50ms});
  // The gate stays closed for the whole call, so the 50 ms limit must end it. Ranking goes on with
  // words alone and still puts "egm" first.
  const auto items = packs::suggest_skills("egm review", "", 20);
  {
    std::lock_guard lock(gate->mu);
    // Without opening the gate the abandoned callback would wait forever.
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0]["name"], "egm");
  for (const auto& i : items) EXPECT_EQ(i["semantic"], 0.0);
  EXPECT_FALSE(fs::exists(root() / "skill_vectors.json"));
  // An embedder that fails is the same.
  packs::install_skill_embedder({.ready = [] { return true; },
                                 .embed = [](const V&) -> std::expected<std::vector<std::vector<float>>, std::string> {
                                   return std::unexpected(std::string("down"));
                                 }});
  for (const auto& i : packs::suggest_skills("egm review", "", 20)) EXPECT_EQ(i["semantic"], 0.0);
  EXPECT_FALSE(fs::exists(root() / "skill_vectors.json"));
}

// A project skill applies when the text holds its name, a tag, a trigger or a configured domain
// word, whatever the case. With "auto: false" it does not apply even if its tag matches, and the
// user-level skill applies to all the texts here, "nothing here" included.
TEST_F(SkillSuggest, ProjectSkillsApplyOnlyWhenTheTextNamesThem) {
  const std::string project = (t.path() / "proj").string();
  put(fs::path(project) / ".qyx" / "skills", "off", "---\nname: off\nauto: false\ntags: pdf\n---\n");
  put(fs::path(project) / ".qyx" / "skills", "on", "---\nname: helper\ntags: pdf, ab\ntriggers: сборка\n---\n");
  const auto catalog = packs::load_skill_catalog(project);
  // These point into catalog, which therefore has to stay alive through the loop below.
  const packs::SkillEntry *off = nullptr, *on = nullptr, *user_skill = nullptr;
  for (const auto& s : catalog) {
    if (s.name == "off") off = &s;
    if (s.name == "helper") on = &s;
    if (s.name == "egm") user_skill = &s;
  }
  ASSERT_TRUE(off && on && user_skill);
  // Set after the catalogue was loaded and still effective. The padded word is trimmed, and the
  // blank entry after the comma is dropped; if it counted as a match, "nothing here" would apply.
  env.set("QYX_SKILL_DOMAIN_WORDS", " Акме , ");
  struct Case {
    const char* text;
    bool on;
  } cases[] = {{"read the PDF", true}, {"ab only", false}, {"идёт СБОРКА", true}, {"call Helper", true},
               {"about tilbrek", true}, {"ticket 0052", true}, {"фирма акме", true}, {"nothing here", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(packs::skill_applies(*on, c.text), c.on) << c.text;
    EXPECT_FALSE(packs::skill_applies(*off, c.text)) << c.text;
    EXPECT_TRUE(packs::skill_applies(*user_skill, c.text)) << c.text;
  }
  // The same rule filters suggestions: "off" is left out despite sharing the word "pdf" with the
  // text.
  for (const auto& i : packs::suggest_skills("read the pdf", project, 20)) EXPECT_NE(i["name"], "off");
}

TEST_F(SkillVectors, OneSuggestionStoresEachSkillOnceInOneCompactLine) {
  FixedEmbedder e;
  e.by_prefix = {{"egm ", {0.5f, 0.1f}}};
  e.install();
  packs::suggest_skills("anything at all", "", 3);
  ASSERT_EQ(e.calls.size(), 1u);
  // The limit of 3 bounds the answer, not the embedding: all five built-in skills are embedded in
  // one call.
  EXPECT_EQ(e.skills_embedded(0), 5u);
  const std::string text = read_text(root() / "skill_vectors.json");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  const auto catalog = packs::load_skill_catalog("");
  std::string egm_hash;
  for (const auto& s : catalog)
    if (s.name == "egm") egm_hash = s.hash;
  // Ties the stored entry to the catalogue's hash, which later decides whether a vector is still
  // valid. The floats are printed short, 0.1 rather than the digits of its double value.
  EXPECT_NE(text.find("\"egm\":{\"hash\":\"" + egm_hash +
                      "\",\"model\":\"paraphrase-multilingual-MiniLM-L12-v2\",\"vector\":[0.5,0.1]}"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with("{\"vectors\":{"));
  EXPECT_EQ(core::parse_json(text)->at("vectors").size(), 5u);

  // The next call embeds only the text; one changed character embeds that skill again.
  packs::suggest_skills("anything at all", "", 3);
  // Hashes are unchanged, so the prompt is the sole text of the second call.
  EXPECT_EQ(e.skills_embedded(1), 0u);
  std::string egm = read_text(root() / "system" / "egm" / "SKILL.md");
  // Same length, different content: the change is noticed through the hash and not through the
  // file size.
  egm.back() = '!';
  write_text(root() / "system" / "egm" / "SKILL.md", egm);
  packs::suggest_skills("anything at all", "", 3);
  ASSERT_EQ(e.skills_embedded(2), 1u);
  // Index 0 is the prompt, so index 1 is the one skill embedded again.
  EXPECT_TRUE(e.calls[2][1].starts_with("egm "));
}

TEST_F(SkillVectors, TheFileIsReadOnceAndAMalformedOneStartsOver) {
  packs::load_skill_catalog("");
  // Each row ends at five embedded skills, for different reasons: an entry without "model" empties
  // the store, the second row's hash "h" does not match the real skill, and the last file holds no
  // vectors.
  struct Case {
    std::string file;
    std::size_t embedded;
  } cases[] = {
      {R"({"vectors":{"egm":{"hash":"h","vector":[1]}}})", 5},  // no "model": the whole file is empty
      {R"({"vectors":{"egm":{"hash":"h","model":"m","vector":[1],"x":1}},"other":2})", 5},
      {"{}", 5},
  };
  for (const auto& c : cases) {
    write_text(root() / "skill_vectors.json", c.file);
    // The store is kept in memory after the first read, so without this reset the next row's file
    // would not be looked at.
    packs::reset_skill_vector_cache();
    FixedEmbedder e;
    e.install();
    packs::suggest_skills("text", "", 1);
    ASSERT_EQ(e.calls.size(), 1u) << c.file;
    EXPECT_EQ(e.skills_embedded(0), c.embedded) << c.file;
    // Uninstalled before e is destroyed, because the installed callback points to it.
    packs::install_skill_embedder({});
  }
  // An extra key is skipped, the member kept.
  write_text(root() / "skill_vectors.json",
             R"({"other":2,"vectors":{"egm":{"hash":"h","x":[],"model":"m","vector":[1,2.5]}}})");
  packs::reset_skill_vector_cache();
  auto store = packs::load_skill_vectors();
  ASSERT_EQ(store.vectors.size(), 1u);
  EXPECT_EQ(store.vectors["egm"].vector, (std::vector<float>{1.0f, 2.5f}));
  // Later edits of the file are not seen by this process.
  write_text(root() / "skill_vectors.json", "{}");
  // The cached copy still holds the one entry although the file is now empty.
  EXPECT_EQ(packs::load_skill_vectors().vectors.size(), 1u);
}

// Vectors are matched to texts by position: three answers cover the prompt, "autocad" and "egm".
// The three skills left without a vector are not lost but queued again by the next call, which
// brings the store to five.
TEST_F(SkillVectors, FewerVectorsThanTextsStoreOnlyTheFirstQueuedSkills) {
  FixedEmbedder e;
  e.answer_only = 3;  // the text and two skills
  e.install();
  packs::suggest_skills("text", "", 1);
  auto store = packs::load_skill_vectors();
  EXPECT_EQ(store.vectors.size(), 2u);
  EXPECT_TRUE(store.vectors.contains("autocad"));
  EXPECT_TRUE(store.vectors.contains("egm"));
  e.answer_only.reset();
  packs::suggest_skills("text", "", 1);
  EXPECT_EQ(e.skills_embedded(1), 3u);
  EXPECT_EQ(packs::load_skill_vectors().vectors.size(), 5u);
}
