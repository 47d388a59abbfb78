// Lessons: the file's location and reading, and which rules a call gets (tool, regular
// expression or keyword, order, cut), with patterns that fail or would run without end.
#include <gtest/gtest.h>

#include <chrono>

#include "agent/tool_lessons.hpp"
#include "common/core/hash.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::agent {
namespace {

using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using Clock = std::chrono::steady_clock;

// The id and the hit count are fixed because the matching tests look only at the returned rules.
Lesson lesson(std::string tool, std::string pattern, std::string rule) { return {"id", std::move(tool), std::move(pattern), std::move(rule), 1}; }

TEST(ToolLessonsMatch, WhichLessonsApply) {
  struct Case {
    std::string label;
    Lesson l;
    std::string tool;
    std::string arguments;
    bool applies;
  };
  // A blank pattern switches from regular expression to keywords: the same known word must occur,
  // in any letter case, in both the rule and the arguments. "Проверь DOCKER daemon" therefore
  // applies to "Docker ps", while a pdf rule does not apply to ssh. The too-long pattern would
  // match its text if it were run, so its false result comes from the length limit alone. An
  // invalid expression counts as no match and raises nothing.
  const std::vector<Case> cases = {
      {"tool differs", lesson("grep", "x", "r"), "glob", "x", false},
      {"tool compared exactly", lesson("Grep", "x", "r"), "grep", "x", false},
      {"empty tool: any", lesson("", "x", "r"), "glob", "x", true},
      {"regex anywhere", lesson("grep", "pa?th\\s*:", "r"), "grep", "{\"q\":1,\"pth :\":2}", true},
      {"regex is case-sensitive", lesson("grep", "Docker", "r"), "grep", "docker", false},
      {"regex does not match", lesson("grep", "^\\d+$", "r"), "grep", "12a", false},
      {"invalid regex", lesson("grep", "([", "r"), "grep", "([", false},
      {"pattern too long", lesson("grep", std::string(kMaxLessonPatternBytes + 1, 'a'), "r"), "grep",
       std::string(kMaxLessonPatternBytes + 5, 'a'), false},
      {"pattern at the length limit", lesson("grep", std::string(kMaxLessonPatternBytes, 'a'), "r"), "grep",
       std::string(kMaxLessonPatternBytes + 5, 'a'), true},
      {"blank: keyword in both", lesson("", " \t", "Проверь DOCKER daemon"), "run_command", "{\"cmd\":\"Docker ps\"}", true},
      {"blank: Cyrillic keyword", lesson("", "", "Порт занят"), "run_command", "{\"note\":\"ПОРТ 80\"}", true},
      {"blank: keyword only in the rule", lesson("", "", "docker rule"), "run_command", "{\"cmd\":\"ls\"}", false},
      {"blank: keyword only in the arguments", lesson("", "", "any rule"), "run_command", "{\"cmd\":\"ssh host\"}", false},
      {"blank: two different keywords", lesson("", "", "pdf rule"), "run_command", "{\"cmd\":\"ssh\"}", false},
      {"unicode white space is blank", lesson("", "\u00a0", "word doc"), "x", "Word", true},
      {"regex on invalid UTF-8 arguments", lesson("", "ab", "r"), "x", std::string("\xff\xfe ab"), true},
  };
  for (const auto& c : cases) {
    // Each lesson is matched alone, so the number of rules returned is the yes or no answer.
    auto rules = match_tool_lessons({c.l}, c.tool, c.arguments);
    EXPECT_EQ(rules.size(), c.applies ? 1u : 0u) << c.label;
  }
}

TEST(ToolLessonsMatch, TakesFourFromTheEndAndCutsRules) {
  std::vector<Lesson> list;
  for (int i = 1; i <= 6; ++i) list.push_back(lesson("", "x", "rule " + std::to_string(i)));
  // Placed between rule 4 and rule 5 to show that a lesson for another tool takes up none of the
  // four places: counting from the end, the long rule, 6, 5 and 4 are still returned.
  list.insert(list.begin() + 4, lesson("other", "x", "skipped"));
  std::string long_rule, cut_rule;
  // This letter takes two bytes in UTF-8, so keeping 260 of the 300 shows that the cut counts
  // characters; a cut at 260 bytes would leave 130.
  for (int i = 0; i < 300; ++i) long_rule += "я";
  for (int i = 0; i < 260; ++i) cut_rule += "я";
  list.push_back(lesson("", "x", long_rule));
  EXPECT_EQ(match_tool_lessons(list, "grep", "x"), (std::vector<std::string>{cut_rule, "rule 6", "rule 5", "rule 4"}));
  EXPECT_TRUE(match_tool_lessons({}, "grep", "x").empty());
}

TEST(ToolLessonsMatch, RunawayPatternIsGivenUpQuickly) {
  // The closing "!" is what makes the nested repeats costly: each attempt to reach the end of the
  // text fails there, and the engine goes back to try another way of splitting the 20000 letters.
  const std::string arguments = std::string(20000, 'a') + "!";
  // "^(a+)+$|!" would match at the "!", but the first branch backtracks without end from the
  // first position: the match limit ends the run and the lesson is skipped.
  const std::vector<Lesson> list = {lesson("", "a+!$", "plain"), lesson("", "(a+)+$", "runaway"),
                                    lesson("", "^(a+)+$|!", "runaway 2"), lesson("", "^(\\w+\\s?)*$", "runaway 3")};
  const auto start = Clock::now();
  // The plain lesson shares the list with the three runaway ones, so this also checks that giving
  // up on one pattern does not lose the others.
  auto rules = match_tool_lessons(list, "x", arguments);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(rules, (std::vector<std::string>{"plain"}));
  // The same pattern on a short text is run to its end.
  EXPECT_EQ(match_tool_lessons({lesson("", "^(a+)+$|!", "short")}, "x", "aaa!"), (std::vector<std::string>{"short"}));
}

// Gives each test its own data directory through QYX_HOME. The order of the members matters: home
// takes its value from t, so t must be built first, and it is destroyed last.
struct ToolLessonsFile : ::testing::Test {
  TempDir t;
  ScopedEnv home{"QYX_HOME", (t / "home").c_str()};
  const std::string project = "/work/App";

  // Writes to the path that lessons_path computes for the project, so load_lessons(project) finds
  // the text without the test knowing the file name.
  void write(const std::string& text) { testing::write_text(lessons_path(project), text); }
};

TEST_F(ToolLessonsFile, PathIsTheHashOfTheTrimmedLowerCasedProject) {
  EXPECT_EQ(lessons_path(" /WORK/App\u00a0"),
            t / "home" / "data" / "lessons" / (core::fnv1a64_hex("/work/app") + ".json"));
  EXPECT_EQ(lessons_path("/work/app"), lessons_path(project));
  EXPECT_NE(lessons_path("\\work\\app"), lessons_path(project));
}

TEST_F(ToolLessonsFile, ReadsTheListOrNothing) {
  EXPECT_TRUE(load_lessons(project).empty());  // no file

  // The second entry lacks pattern and hits, which become an empty string and 0, and its unknown
  // member is ignored.
  write(R"([{"id":"1","tool":"grep","pattern":"x","rule":"r1","hits":3},{"rule":"r2","tool":"","id":"2","extra":1}])");
  auto got = load_lessons(project);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Lesson{"1", "grep", "x", "r1", 3}));
  EXPECT_EQ(got[1], (Lesson{"2", "", "", "r2", 0}));

  // One bad entry empties the whole list, as the row with a good first lesson and an incomplete
  // second one shows. Pattern may be absent but not null, and hits must be a whole number that is
  // not negative.
  for (const char* bad : {"", "{}", "[1]", R"([{"id":"1","tool":"g"}])", R"([{"id":1,"tool":"g","rule":"r"}])",
                          R"([{"id":"1","tool":"g","rule":"r","hits":-1}])", R"([{"id":"1","tool":"g","rule":"r","hits":1.5}])",
                          R"([{"id":"1","tool":"g","rule":"r","pattern":null}])",
                          R"([{"id":"1","tool":"g","rule":"r"},{"id":"2"}])", "[{"}) {
    write(bad);
    EXPECT_TRUE(load_lessons(project).empty()) << bad;
  }
}

}  // namespace
}  // namespace qyx::agent
