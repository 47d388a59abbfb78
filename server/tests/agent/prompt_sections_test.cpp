#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/intent_words.hpp"
#include "agent/prompt_sections.hpp"
#include "agent/prompt_services.hpp"
#include "common/core/strings.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::TempDir;
using qyx::testing::write_text;

using qyx::testing::ScopedEnv;

namespace {

// The callable owns the skills and returns a copy on each call, so one catalog can serve several
// calls. The vector behind asked is held by a bare pointer and must outlive the catalog.
agent::SkillCatalog catalog_of(std::vector<agent::SkillEntry> skills, std::vector<std::string>* asked = nullptr) {
  return [skills = std::move(skills), asked](std::string_view project) {
    if (asked) asked->emplace_back(project);
    return skills;
  };
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// ---- skill index

TEST(PromptSkillIndex, LinesTagsAndSummaryFallback) {
  ScopedEnv env("QYX_SKILL_INDEX_MAX", nullptr);
  std::vector<std::string> asked;
  auto catalog = catalog_of({{.name = "rust", .short_ = "Rust", .description = "long", .tags = {"a", "b"}},
                             {.name = "docs", .short_ = "", .description = "Документы", .tags = {}}},
                            &asked);
  EXPECT_EQ(agent::build_skill_index("/p", catalog), "- rust — Rust [a, b]\n- docs — Документы\n");
  EXPECT_EQ(asked, std::vector<std::string>{"/p"});
  EXPECT_EQ(agent::build_skill_index("/p", catalog_of({})), "");
}

TEST(PromptSkillIndex, BudgetFromEnvironment) {
  auto catalog = catalog_of({{.name = "one", .short_ = "first skill"}, {.name = "two", .short_ = "second skill"}});
  // In UTF-8 the two lines take 22 and 23 bytes. The limit counts bytes: 45 holds both, 44 only
  // the first, although together they have just 41 characters. The marker comes on top of the
  // limit, and at 10, where not even the first line fits, it stands alone.
  const std::string one = "- one — first skill\n", two = "- two — second skill\n", cut = "- … (индекс обрезан)\n";
  const std::string exact_fit = std::to_string(one.size() + two.size());
  const std::string one_short = std::to_string(one.size() + two.size() - 1);
  struct Case {
    const char* value;
    std::string want;
  };
  const Case cases[] = {
      {"10", cut},  {"+10", cut},      {" 10", one + two},          {"x", one + two},
      {nullptr, one + two}, {exact_fit.c_str(), one + two}, {one_short.c_str(), one + cut},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QYX_SKILL_INDEX_MAX", c.value);
    EXPECT_EQ(agent::build_skill_index("", catalog), c.want) << (c.value ? c.value : "unset");
  }
}

TEST(PromptSkillIndex, LongLineKeeps219Characters) {
  ScopedEnv env("QYX_SKILL_INDEX_MAX", nullptr);
  // "- s — " + 50 Cyrillic letters + 191 ASCII letters + "\n": 300 bytes, 248 characters.
  const std::string description = repeat("ж", 50) + std::string(191, 'q');
  auto catalog = catalog_of({{.name = "s", .short_ = description}, {.name = "t", .short_ = "next"}});
  const std::string line = "- s — " + description + "\n";
  ASSERT_EQ(line.size(), 300u);
  const std::string index = agent::build_skill_index("", catalog);
  // The 219 characters are 6 of the prefix, 50 Cyrillic and 163 ASCII letters: 271 bytes, 272 with
  // the added line feed.
  const std::string cut_line = std::string(core::utf8_prefix(line, 219)) + "\n";
  EXPECT_EQ(index, cut_line + "- t — next\n");
  EXPECT_EQ(core::utf8_length(cut_line), 220u);
  EXPECT_GT(cut_line.size(), 220u);  // the cut counts characters, so the line may stay longer in bytes

  // A line of fewer than 219 characters keeps all of them, its own line feed included.
  const std::string cyrillic = repeat("ж", 145) + "q";
  // 8 + 290 + 1 + 1 bytes make 300, but only 153 characters, so the shortening removes nothing and
  // its own line feed follows the one already there.
  const std::string whole = "- s — " + cyrillic + "\n";
  ASSERT_EQ(whole.size(), 300u);
  EXPECT_EQ(agent::build_skill_index("", catalog_of({{.name = "s", .short_ = cyrillic}})), whole + "\n");
}

// ---- plugins

TEST(PromptPlugins, BlocksInDiscoveryOrder) {
  int discovered = 0;
  agent::PluginDiscovery plugins = [&] {
    ++discovered;
    return std::vector<agent::InstalledPlugin>{{{"p1", "Первый", "  Делай так.\n"}},
                                               {{"blank", "Пустой", " \n\t "}},
                                               {{"p3", "Third", "Use it."}},
                                               {{"other", "Other", "never"}}};
  };
  // The installed list sets the order, not the ids: p3 is asked for first but comes second. An id
  // given twice yields one block; an unknown id or a blank prompt yields none. Prompts lose their
  // outer white space, and a blank line stands between blocks only.
  EXPECT_EQ(agent::plugins_prompt_section({"p3", "missing", "blank", "p1", "p3"}, plugins),
            "## ПЛАГИН Первый (p1)\nДелай так.\n\n## ПЛАГИН Third (p3)\nUse it.");
  EXPECT_EQ(agent::plugins_prompt_section({"blank"}, plugins), "");
  EXPECT_EQ(discovered, 2);
  EXPECT_EQ(agent::plugins_prompt_section({}, plugins), "");
  EXPECT_EQ(discovered, 2);  // an empty id list does not look
}

// ---- skill bodies

struct SkillBodyFixture : ::testing::Test {
  TempDir t;
  // 1000 is the lowest limit skill_body_max lets through, so it reaches the loader unchanged and
  // the test texts stay short.
  ScopedEnv body_max{"QYX_SKILL_BODY_MAX", "1000"};
  agent::SkillCatalog catalog;

  void SetUp() override {
    std::filesystem::create_directories(t / "first");
    std::filesystem::create_directories(t / "second");
    std::filesystem::create_directories(t / "nofile");
    catalog = catalog_of({{.name = "dup", .path = t / "first"},
                          {.name = "dup", .path = t / "second"},
                          {.name = "nofile", .path = t / "nofile"}});
  }
  void skill_text(const std::string& text) { write_text(t / "first/SKILL.md", text); }
};

TEST_F(SkillBodyFixture, BodyUpToTheLimitIsWholeOneMoreIsCut) {
  // 1000 letters are 2000 bytes here, so the text comes back whole only if the limit counts
  // characters.
  const std::string exact = repeat("я", 1000);
  skill_text("---\nname: dup\ndescription: x\n---\n" + exact);
  write_text(t / "second/SKILL.md", "other");
  EXPECT_EQ(agent::load_skill_body("dup", "", catalog), exact);

  skill_text("---\nname: dup\n---\n" + exact + "ё");
  EXPECT_EQ(agent::load_skill_body("dup", "", catalog), exact + "\n… (скилл обрезан)");
  // Only line feeds after the closing dashes are dropped: a CRLF closing line keeps its "\r\n",
  // which counts against the limit.
  skill_text("---\r\nname: dup\r\n---\r\n" + exact);
  // The carriage return and line feed take 2 of the 1000 places, which leaves 998 letters.
  EXPECT_EQ(agent::load_skill_body("dup", "", catalog), "\r\n" + repeat("я", 998) + "\n… (скилл обрезан)");
}

TEST_F(SkillBodyFixture, UnknownSkillOrUnreadableFileGivesNone) {
  EXPECT_EQ(agent::load_skill_body("missing", "", catalog), std::nullopt);
  EXPECT_EQ(agent::load_skill_body("nofile", "", catalog), std::nullopt);
  EXPECT_EQ(agent::load_skill_body("DUP", "", catalog), std::nullopt);
  // The byte 0xFF cannot occur in UTF-8; the whole file is refused, not repaired.
  skill_text("bad \xff byte");
  EXPECT_EQ(agent::load_skill_body("dup", "", catalog), std::nullopt);
  skill_text("no front matter");
  EXPECT_EQ(agent::load_skill_body("dup", "", catalog), "no front matter");
}

TEST(PromptSkillFiles, BodyMaxFromEnvironment) {
  struct Case {
    const char* value;
    std::size_t want;
  };
  // Numbers are clamped to 1000 through 80000, so 500 rises and 90000 falls. Anything unreadable
  // gives 18000, and a number too big for the integer type counts as unreadable, not as very
  // large.
  const Case cases[] = {{nullptr, 18000}, {"500", 1000},    {"90000", 80000}, {"+2000", 2000},
                        {" 2000", 18000}, {"abc", 18000},   {"", 18000},      {"99999999999999999999999", 18000}};
  for (const auto& c : cases) {
    ScopedEnv env("QYX_SKILL_BODY_MAX", c.value);
    EXPECT_EQ(agent::skill_body_max(), c.want) << (c.value ? c.value : "unset");
  }
}

TEST(PromptSkillFiles, FrontMatter) {
  // A field is split at its first colon, so the later one stays in the description, and the quotes
  // around the value go. A line without a colon is skipped and does not end the block.
  auto fm = agent::parse_front_matter("---\nname: demo\ndescription: \"Про: двоеточие\"\nnot a pair\n---\nBody\n");
  EXPECT_EQ(fm.fields, (std::map<std::string, std::string>{{"name", "demo"}, {"description", "Про: двоеточие"}}));
  EXPECT_EQ(fm.body, "Body\n");
  for (std::string text : {"plain text\n---\n", "---\nname: x\nno closing line\n", ""}) {
    auto f = agent::parse_front_matter(text);
    EXPECT_TRUE(f.fields.empty()) << text;
    EXPECT_EQ(f.body, text);
  }
}

// ---- todo list

TEST(PromptTodoList, TreeInListOrderWithMarksAndNotes) {
  // An empty, absent or null parent_id makes a root. o1 names a parent that is not in the list, so
  // it is left out. Values of the wrong type are passed over: content 5 falls back to text, note 7
  // is not shown, and the unknown status gets the pending mark.
  const std::vector<json> items = {
      {{"id", "r1"}, {"parent_id", ""}, {"status", "completed"}, {"content", "Root one"}, {"note", "x"}},
      {{"id", "r2"}, {"status", "pending"}, {"text", "Root two"}, {"note", ""}},
      {{"id", "c1"}, {"parent_id", "r1"}, {"status", "in_progress"}, {"content", "Child"}},
      {{"id", "o1"}, {"parent_id", "zz"}, {"status", "completed"}, {"content", "Orphan"}},
      {{"id", "r3"}, {"parent_id", nullptr}, {"status", "cancelled"}, {"content", 5}, {"text", "Dropped"}},
      {{"id", "g1"}, {"parent_id", "c1"}, {"status", "weird"}, {"content", "Grandchild"}, {"note", 7}},
  };
  std::string out = "HEAD\n";
  agent::render_todo_list(items, "", 0, out);
  EXPECT_EQ(out,
            "HEAD\n"
            "✓ [r1] Root one — note: x\n"
            "  ◐ [c1] Child\n"
            "    ○ [g1] Grandchild\n"
            "○ [r2] Root two\n"
            "✗ [r3] Dropped\n");
  std::string sub;
  agent::render_todo_list(items, "r1", 1, sub);
  EXPECT_EQ(sub, "  ◐ [c1] Child\n    ○ [g1] Grandchild\n");
}

TEST(PromptTodoList, EmptyIdsAndCyclesEndWithEveryItemAtMostOnce) {
  // An item without an id must not be searched for children, as the empty id would match the roots
  // again. From the first a the walk goes to b, then to the second a, and stops because b is
  // already drawn. x and y name each other, so no root leads to them.
  const std::vector<json> items = {
      {{"id", ""}, {"content", "no id"}},
      {{"content", "missing id"}},
      {{"id", "a"}, {"content", "A"}},
      {{"id", "b"}, {"parent_id", "a"}, {"content", "B"}},
      {{"id", "a"}, {"parent_id", "b"}, {"content", "A again"}},
      {{"id", "x"}, {"parent_id", "y"}, {"content", "X"}},
      {{"id", "y"}, {"parent_id", "x"}, {"content", "Y"}},
      {{"id", "s"}, {"parent_id", "s"}, {"content", "self"}},
  };
  std::string out;
  agent::render_todo_list(items, "", 0, out);
  EXPECT_EQ(out,
            "○ [] no id\n"
            "○ [] missing id\n"
            "○ [a] A\n"
            "  ○ [b] B\n"
            "    ○ [a] A again\n");
  std::string self;
  agent::render_todo_list(items, "s", 0, self);
  EXPECT_EQ(self, "○ [s] self\n");
}

TEST(PromptTodoList, ItemReaders) {
  EXPECT_EQ(agent::todo_item_status(json{{"status", "in_progress"}}), "in_progress");
  EXPECT_EQ(agent::todo_item_status(json{{"status", "done"}}), "pending");
  EXPECT_EQ(agent::todo_item_status(json("completed")), "pending");
  EXPECT_EQ(agent::todo_item_content(json{{"content", "c"}, {"text", "t"}}), "c");
  EXPECT_EQ(agent::todo_item_content(json{{"content", nullptr}, {"text", "t"}}), "t");
  EXPECT_EQ(agent::todo_item_content(json::array()), "");
}

// ---- intent words and conversation helpers

TEST(IntentWords, GoAheadTable) {
  // 6 + 34 characters make 40 and 6 + 26 make 32. A text of 32 is accepted, one of 33 is not.
  const std::string forty = "давай " + repeat("ы", 34);
  const std::string thirty_two = "давай " + repeat("ы", 26);
  struct Case {
    std::string text;
    bool want;
  };
  // Letter case, outer spaces, end punctuation, « » quotes and the emoji do not matter, but
  // hyphens around the word do. Some words may open a longer request, while ok must stand alone.
  const Case cases[] = {
      {"Давай!", true},       {" OK. ", true},          {"давай сделай тесты", true}, {"да", false},
      {forty, false},         {thirty_two, true},       {thirty_two + "ы", false},    {"ПОЕХАЛИ...", true},
      {"«Вперёд»", true},     {"ок", true},             {"ok go", false},             {"давай", true},
      {"давай ", true},       {"-давай-", false},       {"", false},                  {"!!!", false},
      {"реализовать", true},  {"погнали 🚀", true},     {"Продолжай\n", true},        {"okay", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::is_go_ahead_request(c.text), c.want) << c.text;
}

TEST(IntentWords, AppendToLastUserMessage) {
  const json image = {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}};
  struct Case {
    const char* name;
    std::vector<json> in;
    std::string text;
    std::vector<json> want;
  };
  // The search runs back from the end to a user message that can take text, and a blank line joins
  // old and new. In a list only the first text part counts: if its text is no string, the whole
  // message is passed over for an older one. When none fits, a new user message goes last. The
  // added text keeps its spaces, but blank text changes nothing.
  const Case cases[] = {
      {"text content",
       {{{"role", "user"}, {"content", "a"}}, {{"role", "assistant"}, {"content", "b"}}},
       " x ",
       {{{"role", "user"}, {"content", "a\n\n x "}}, {{"role", "assistant"}, {"content", "b"}}}},
      {"first text part",
       {{{"role", "user"},
         {"content", {image, {{"type", "text"}, {"text", "t"}}, {{"type", "text"}, {"text", "u"}}}}}},
       "x",
       {{{"role", "user"},
         {"content", {image, {{"type", "text"}, {"text", "t\n\nx"}}, {{"type", "text"}, {"text", "u"}}}}}}},
      {"past a list without a text part",
       {{{"role", "user"}, {"content", "old"}}, {{"role", "user"}, {"content", {image}}}},
       "x",
       {{{"role", "user"}, {"content", "old\n\nx"}}, {{"role", "user"}, {"content", {image}}}}},
      {"only the first text part is looked at",
       {{{"role", "user"}, {"content", "old"}},
        {{"role", "user"}, {"content", {{{"type", "text"}, {"text", 5}}, {{"type", "text"}, {"text", "later"}}}}}},
       "x",
       {{{"role", "user"}, {"content", "old\n\nx"}},
        {{"role", "user"}, {"content", {{{"type", "text"}, {"text", 5}}, {{"type", "text"}, {"text", "later"}}}}}}},
      {"no user message",
       {{{"role", "assistant"}, {"content", "a"}}, {{"role", "user"}}},
       "x",
       {{{"role", "assistant"}, {"content", "a"}}, {{"role", "user"}}, {{"role", "user"}, {"content", "x"}}}},
      {"blank text", {{{"role", "user"}, {"content", "a"}}}, " \n\t", {{{"role", "user"}, {"content", "a"}}}},
  };
  for (const auto& c : cases) {
    auto m = c.in;
    agent::append_to_last_user_message(m, c.text);
    EXPECT_EQ(m, c.want) << c.name;
  }
}

TEST(IntentWords, MaxRoundsFromEnvironment) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  // Outer spaces are accepted here, unlike in the skill limits. Zero, negative and overflowing
  // values give no limit, so 0 rounds is never returned.
  const Case cases[] = {{" 5 ", 5},        {"+7", 7},         {"0", std::nullopt},
                        {"-1", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt},
                        {nullptr, std::nullopt}, {"99999999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    ScopedEnv env("QYX_MAX_ROUNDS", c.value);
    EXPECT_EQ(agent::max_rounds_from_env(), c.want) << (c.value ? c.value : "unset");
  }
}

TEST(IntentWords, PreviousPlanNeedsMoreThan200Characters) {
  // In bytes these are 402 and 400, so the shorter one is refused only if the 200 is counted in
  // characters.
  const std::string plan = repeat("п", 201), short_answer = repeat("п", 200);
  // Only the first item meets both conditions: the next has another role, the third differs in
  // letter case, and the last is one character short.
  std::vector<agent::HistoryItem> history = {
      {"assistant", plan}, {"user", repeat("u", 500)}, {"Assistant", repeat("x", 500)}, {"assistant", short_answer}};
  auto found = agent::last_assistant_message(history);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->content, plan);
  history.erase(history.begin());
  EXPECT_FALSE(agent::last_assistant_message(history));
}

TEST(IntentWords, JsonConveniences) {
  EXPECT_EQ(agent::message_role(json{{"role", "user"}}), "user");
  EXPECT_EQ(agent::message_role(json{{"role", 5}}), std::nullopt);
  EXPECT_EQ(agent::message_role(json("user")), std::nullopt);
  EXPECT_EQ(agent::json_string_value("a\"b"), json("a\"b"));
  EXPECT_EQ(agent::display_to_string(json{{"b", 1}, {"a", {1, "x"}}}), R"({"a":[1,"x"],"b":1})");
  EXPECT_EQ(agent::json_string_array({"z", "a"}), json({"z", "a"}));
  EXPECT_EQ(agent::json_str_array({"z", "a"}), json({"z", "a"}));
  EXPECT_EQ(agent::json_string_array({}), json::array());
}
