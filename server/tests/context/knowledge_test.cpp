// The knowledge section a turn's prompt carries, from a knowledge.jsonl of known lines, and the
// word splitter it shares with skill suggestion.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/knowledge.hpp"
#include "context/word_set.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;

namespace {

struct Knowledge : ::testing::Test {
  qyx::testing::TempHome home;
  void write(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    std::filesystem::create_directories(home.data_dir());
    qyx::testing::write_text(context::knowledge_path(), text);
  }
  static std::string note(const std::string& text, const std::string& tags = "", const std::string& ts = "t") {
    return json{{"tags", tags}, {"text", text}, {"ts", ts}}.dump();
  }
  static std::string section(const std::vector<std::string>& lines) {
    std::string out = std::string(context::kKnowledgeHeading) + "\n";
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

}  // namespace

TEST(WordSet, LowerCasedRunsOfThreeOrMore) {
  EXPECT_EQ(context::word_set("Deploy-Script v2, Э!"), context::WordSet{"deploy-script"});
  EXPECT_EQ(context::word_set("ПРИВЕТ мир_42 ok ½¾x"), (context::WordSet{"привет", "мир_42", "½¾x"}));
  EXPECT_EQ(context::word_set("abc abc ABC"), context::WordSet{"abc"});
  EXPECT_TRUE(context::word_set("").empty());
  // The occurrence test agrees with a look-up in the set.
  for (const char* text : {"деплой", "деплойщик", "пре-деплой", "деплой_x", "x деплой.", "Деплой, и деплойщик", "ядеплой"}) {
    const std::string lower = core::unicode_lower(text);
    const bool word = context::word_set(lower).contains("деплой");
    const bool inside = lower.find("деплой") != std::string::npos;
    EXPECT_EQ(context::word_occurrence(lower, "деплой"), word ? 2 : inside ? 1 : 0) << text;
  }
}

TEST_F(Knowledge, NoFileOrNothingParsableGivesNoSection) {
  EXPECT_EQ(context::build_knowledge_section("деплой"), "");
  write({"not json", "{broken", ""});
  EXPECT_EQ(context::build_knowledge_section("деплой"), "");
}

TEST_F(Knowledge, ScoresOrderAndTheNewestWhenNothingMatches) {
  write({note("старая заметка", "", "1"), note("про деплой сервера", "", "2"), "garbage",
         note("деплойщик заметил", "", "3"), note("ещё про деплой", "", "4"), note("пятая", "", "5")});
  // "деплой" alone scores 2, inside "деплойщик" 1; equal scores newest first.
  EXPECT_EQ(context::build_knowledge_section("Деплой!"),
            section({"- [4] ещё про деплой", "- [2] про деплой сервера", "- [3] деплойщик заметил"}));
  // No word of three characters: the three newest parsable lines.
  EXPECT_EQ(context::build_knowledge_section("да ок"), section({"- [5] пятая", "- [4] ещё про деплой", "- [3] деплойщик заметил"}));
  // No match at all: the same.
  EXPECT_EQ(context::build_knowledge_section("кубернетес"), context::build_knowledge_section("да"));
}

TEST_F(Knowledge, LineFormsTagsAndBounds) {
  write({R"({"tags":"a, b","text":"x","ts":"2025-01-01T00:00:00+00:00"})",
         R"({"tags":["beta"],"text":"alpha в массиве","ts":""})"});
  EXPECT_EQ(context::build_knowledge_section("да"),
            section({"- alpha в массиве", "- [2025-01-01T00:00:00+00:00] x  #a, b"}));
  // Tags that are not a text are not scored: "beta" matches nothing, so the newest are shown.
  EXPECT_EQ(context::build_knowledge_section("beta"), context::build_knowledge_section("да"));
  // A note without text is scored but shows no line; a line that is not an object has no text.
  write({R"({"text":"alpha","tags":""})", R"({"text":"  ","tags":"alpha"})", R"({"text":5})"});
  EXPECT_EQ(context::build_knowledge_section("alpha"), section({"- alpha"}));

  write({R"({"text":"","tags":"zzz"})", R"({"text":" ","tags":"zzz"})"});
  EXPECT_EQ(context::build_knowledge_section("zzz"), section({}));

  std::vector<std::string> many;
  for (int i = 0; i < 10; ++i) many.push_back(note("слово " + std::to_string(i)));
  write(many);
  EXPECT_EQ(context::build_knowledge_section("слово"),
            section({"- [t] слово 9", "- [t] слово 8", "- [t] слово 7", "- [t] слово 6", "- [t] слово 5", "- [t] слово 4"}));

  std::string zh, ya;
  for (int i = 0; i < 3000; ++i) zh += "ж", ya += "я";
  write({note("слово " + zh), note("слово " + ya)});
  const std::string cut = context::build_knowledge_section("слово");
  EXPECT_EQ(core::utf8_length(cut), 4000u);
  EXPECT_TRUE(core::is_valid_utf8(cut));
}
