// Lessons learned from failed tool calls, their relevance to a prompt and the prompt block.
#include <gtest/gtest.h>

#include <thread>

#include "agent/tool_lessons.hpp"
#include "common/core/strings.hpp"
#include "runner/lessons.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::runner;
using nlohmann::json;
using qyx::testing::TempHome;

namespace {

// Builds the event shape that counts as a failure: a result whose "ok" is the boolean false. The
// test below varies this shape to find what is not counted.
json failed(std::string tool, std::string preview) {
  return {{"kind", "result"}, {"name", std::move(tool)}, {"ok", false}, {"preview", std::move(preview)}};
}

// Begins with the full stop that ends the failure text, so a rule is the tool name, the preview
// and this advice joined without a separator.
constexpr const char* kTail =
    ". Перед следующим вызовом проверь аргументы и состояние окружения; не повторяй тот же вызов без изменений.";

}  // namespace

TEST(LearnLessons, OneLessonPerDistinctFailure) {
  TempHome home;
  const std::string project = "/work/p";
  const std::vector<json> events = {failed("read_file", "no such file"), failed("read_file", "no such file"),
                                    {{"kind", "result"}, {"name", "x"}, {"ok", "false"}, {"preview", "text ok"}},
                                    {{"kind", "result"}, {"ok", false}},
                                    {{"kind", "call"}, {"name", "y"}, {"ok", false}}};
  // Two of five events count once repeats are merged: the read_file pair gives one lesson and the
  // nameless result another. An "ok" holding the string "false" is no failure, and neither is an
  // event of kind "call".
  EXPECT_EQ(learn_lessons_from_failures(project, events), 2u);
  const auto lessons = agent::load_lessons(project);
  ASSERT_EQ(lessons.size(), 2u);
  // The newest failure comes first, so the nameless event leads. A missing name becomes "tool" and
  // a missing preview leaves nothing between the colon and the advice.
  EXPECT_EQ(lessons[0], (agent::Lesson{"auto1", "tool", "", std::string("tool падал: ") + kTail, 1}));
  EXPECT_EQ(lessons[1].id, "auto2");
  EXPECT_EQ(lessons[1].rule, std::string("read_file падал: no such file") + kTail);
  // The file as stored: compact, keys in field order.
  const std::string text = qyx::testing::read_text(agent::lessons_path(project));
  EXPECT_TRUE(text.starts_with(R"([{"id":"auto1","tool":"tool","pattern":"","rule":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(","hits":1}])"));

  // The same failures again: nothing new, and the file is left alone.
  const auto before = std::filesystem::last_write_time(agent::lessons_path(project));
  // Since the file is not written at all, a repeated failure does not raise the stored hits
  // either.
  EXPECT_EQ(learn_lessons_from_failures(project, events), 0u);
  EXPECT_EQ(std::filesystem::last_write_time(agent::lessons_path(project)), before);
}

TEST(LearnLessons, AtMostEightNewestFirstAndFreeIds) {
  TempHome home;
  const std::string project = "/work/q";
  agent::save_lessons(project, {{"auto3", "t", "", "r", 1}, {"x", "t", "", "r2", 1}});
  std::vector<json> events;
  for (int i = 0; i < 12; ++i) events.push_back(failed("run", "fail " + std::to_string(i)));
  // Twelve different failures are offered and the newest eight are taken, "fail 11" back to "fail
  // 4". They are placed after the two lessons already stored, at positions 2 to 9.
  EXPECT_EQ(learn_lessons_from_failures(project, events), 8u);
  const auto lessons = agent::load_lessons(project);
  ASSERT_EQ(lessons.size(), 10u);
  EXPECT_EQ(lessons[2].id, "auto4");  // "auto3" is taken
  EXPECT_NE(lessons[2].rule.find("fail 11"), std::string::npos);
  EXPECT_NE(lessons[9].rule.find("fail 4"), std::string::npos);
  // A preview is cut to 220 characters.
  const std::string project2 = "/work/r";
  EXPECT_EQ(learn_lessons_from_failures(project2, {failed("t", std::string(300, 'z'))}), 1u);
  // The cut applies to the preview alone. The tool name before it and the advice after it stay
  // complete.
  EXPECT_EQ(agent::load_lessons(project2)[0].rule, "t падал: " + std::string(220, 'z') + kTail);
}

TEST(LearnLessons, ConcurrentWritersLoseNothing) {
  TempHome home;
  const std::string project = "/work/c";
  std::vector<std::thread> threads;
  // Even threads learn from failures and odd ones edit the list directly. Both read the file,
  // change the list and write it back, so without a common lock one writer could overwrite
  // another's lesson.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t % 2 == 0)
          learn_lessons_from_failures(project, {failed("tool" + std::to_string(t), std::to_string(i))});
        else
          agent::update_lessons(project, [&](std::vector<agent::Lesson>& l) {
            l.push_back({"m" + std::to_string(t) + "_" + std::to_string(i), "x", "", "rule", 1});
            return true;
          });
      }
    });
  for (auto& th : threads) th.join();
  // Eight threads with five different lessons each make 40; a lost write would leave fewer.
  EXPECT_EQ(agent::load_lessons(project).size(), 40u);
}

TEST(ScoreLessons, WordsDomainsAndHits) {
  // No hits in the base, so a case that passes 0 scores on its text alone.
  const agent::Lesson base{"1", "", "", "", 0};
  auto with = [&](std::string tool, std::string rule, std::uint64_t hits) {
    agent::Lesson l = base;
    l.tool = std::move(tool);
    l.rule = std::move(rule);
    l.hits = hits;
    return l;
  };
  // Hits add to the score up to 5, so 7 hits weigh no more than 5. The prompt shares no word with
  // the rule, which leaves the hits as the whole score.
  EXPECT_EQ(score_lesson_for_prompt("xyz", with("", "abc", 7)), score_lesson_for_prompt("xyz", with("", "abc", 5)));
  EXPECT_EQ(score_lesson_for_prompt("xyz", with("", "abc", 7)), 5);
  EXPECT_EQ(score_lesson_for_prompt("fix git ls", with("", "fix git ls", 0)), 0);  // words under 4 bytes
  // The word limit is in bytes: these two Cyrillic letters take 4 and pass, whereas "git" with 3
  // does not.
  EXPECT_EQ(score_lesson_for_prompt("тз", with("", "тз готово", 0)), 1);
  // Prompt and rule share no word. The 10 points come from both speaking of documents; the next
  // case has the same rule and a prompt about code, and gets nothing.
  EXPECT_EQ(score_lesson_for_prompt("исправь договор в docx", with("", "первый абзац", 0)), 10);
  EXPECT_EQ(score_lesson_for_prompt("исправь код", with("", "первый абзац", 0)), 0);
  // A tool named in the prompt gives 6, whatever the case of its letters, and the single hit adds
  // 1.
  EXPECT_EQ(score_lesson_for_prompt("Запусти READ_FILE", with("read_file", "zzz", 1)), 6 + 1);
  EXPECT_EQ(score_lesson_for_prompt("path path", with("", "the path", 0)), 2);  // each occurrence
  EXPECT_TRUE(score_lessons_for_prompt("xyz", {with("", "abc", 0)}).empty());
}

TEST(ScoreLessons, PromptBlock) {
  std::vector<agent::Lesson> lessons;
  for (int i = 0; i < 7; ++i) lessons.push_back({"id" + std::to_string(i), i == 0 ? "" : "run", "", "rule " + std::to_string(i), 1});
  lessons.push_back({"z", "run", "", "never", 0});
  // Three hits lift rule 3 to the top, above the other "run" lessons with one hit each. Equal
  // scores keep their stored order, so rule 1 follows it.
  lessons[3].hits = 3;
  const std::string block = lessons_block("run it", lessons);
  EXPECT_TRUE(block.starts_with("## SELF-LEARNED LESSONS (проверяй себя по ним)\n- [run] rule 3\n- [run] rule 1\n")) << block;
  EXPECT_NE(block.find("rule 6"), std::string::npos);
  EXPECT_EQ(block.find("rule 0"), std::string::npos);  // seven relevant, the six best shown
  EXPECT_EQ(block.find("never"), std::string::npos);
  EXPECT_TRUE(block.ends_with("rule=\"...\") — правило сохранится и будет проверяться в следующих ходах.\n"));
  // A lesson without a tool is listed without the bracketed name.
  EXPECT_NE(lessons_block("x", {{"a", "", "", "plain rule", 1}}).find("\n- plain rule\n"), std::string::npos);
  std::vector<agent::Lesson> long_rules(6, agent::Lesson{"a", std::string(100, 't'), "", std::string(400, 'r'), 1});
  // Six lessons of 500 characters in tool and rule come to 3000, more than the block may hold, so
  // it is cut to 1900 characters.
  EXPECT_EQ(core::utf8_length(lessons_block("x", long_rules)), 1900u);
  EXPECT_EQ(lessons_block("x", {}), "");
}
