// The todo and state tools as the executor calls them: merge by id, deletion and replace mode,
// status and note rules, folding of completed sub-items, the bloat hint, and the state text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"
#include "tools/todo_tools.hpp"
#include "tools/turn_state_tools.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::ScopedEnv;

namespace {

struct TodoToolsTest : ::testing::Test {
  ScopedEnv total{"QYX_TODO_BLOAT_TOTAL", nullptr};
  ScopedEnv completed{"QYX_TODO_BLOAT_COMPLETED", nullptr};
  agent::ToolExecContext ctx;

  // gtest builds a new fixture for each test, so every test starts from new cells. Cases looped
  // over inside one test share them and have to seed the list or text again.
  void SetUp() override {
    ctx.todos = agent::make_cell<std::vector<json>>();
    ctx.chat_state = agent::make_cell<std::string>();
  }
  void set_list(std::vector<json> items) { agent::with_cell(ctx.todos, [&](auto& v) { v = std::move(items); }); }
  std::vector<json> list() { return agent::read_cell(ctx.todos); }

  // An empty outcome becomes the error "<stopped>", so a test gets an ordinary failed result to
  // inspect. An unclaimed name is only recorded as a failure here and does not end the test.
  agent::ToolResult call(std::string_view name, const json& args = json::object()) {
    auto r = tools::run_todo_state_tool(name, args, ctx, {});
    EXPECT_TRUE(r.mine) << name;
    return r.outcome.value_or(std::unexpected(std::string("<stopped>")));
  }
  // ASSERT macros need a function returning void, so this helper uses EXPECT, logs the tool's
  // error text and hands back a null json when the call failed.
  json ok(std::string_view name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : json();
  }
};

// Empty parent and note leave their keys out, because the tests compare whole objects and an
// absent key is not equal to an empty text. The content, such as "задача c1", is what the fold
// later puts in brackets.
json item(std::string id, std::string status, std::string parent = "", std::string note = "") {
  json j = {{"id", id}, {"content", "задача " + id}, {"status", status}};
  if (!parent.empty()) j["parent_id"] = parent;
  if (!note.empty()) j["note"] = note;
  return j;
}

std::vector<std::string> ids(const std::vector<json>& todos) {
  std::vector<std::string> out;
  for (const auto& t : todos) out.push_back(t.value("id", "<none>"));
  return out;
}

TEST_F(TodoToolsTest, OtherNamesAreNotMine) {
  EXPECT_FALSE(tools::run_todo_state_tool("todo_list", json::object(), ctx, {}).mine);
  EXPECT_FALSE(tools::run_todo_state_tool("read_file", json::object(), ctx, {}).mine);
}

// With no items the percentage is 0, with no division by the total. Comparing the whole object
// also fixes that all four statuses are listed and that no hint key appears.
TEST_F(TodoToolsTest, EmptyListReadsAsZeros) {
  const json r = ok("todo_read");
  EXPECT_EQ(r, (json{{"completed", 0},
                     {"counts", {{"cancelled", 0}, {"completed", 0}, {"in_progress", 0}, {"pending", 0}}},
                     {"plan", ""},
                     {"progress_pct", 0},
                     {"todos", json::array()},
                     {"total", 0}}));
}

// Status names are case sensitive: "Completed" on c is counted as pending, so each of the four
// counts is 1 and progress is 1 of 4, or 25. An item left out of the plan, like d, still counts in
// the totals.
TEST_F(TodoToolsTest, ReadCountsEveryItemOnceAndPlansOnlyReachableItems) {
  set_list({item("a", "completed"), item("b", "in_progress", "a"), json{{"id", "c"}, {"status", "Completed"}},
            item("d", "cancelled", "ghost")});
  const json r = ok("todo_read");
  EXPECT_EQ(r["counts"], (json{{"cancelled", 1}, {"completed", 1}, {"in_progress", 1}, {"pending", 1}}));
  EXPECT_EQ(r["total"], 4);
  EXPECT_EQ(r["completed"], 1);
  EXPECT_EQ(r["progress_pct"], 25);
  const std::string plan = r["plan"];
  EXPECT_NE(plan.find("[a]"), std::string::npos);
  EXPECT_NE(plan.find("  "), std::string::npos);  // b under a
  EXPECT_EQ(plan.find("[d]"), std::string::npos);  // its parent is not in the list
  EXPECT_FALSE(r.contains("hint"));
}

// One call mixes the rules. Ids, contents and parent ids are trimmed, b keeps its old content and
// parent because the entry gives neither, its blank note is dropped, and the unknown status ends
// as pending. For a, the 700-character note is cut to 600 and the negative est_tokens is left out,
// while 300 on y is kept.
TEST_F(TodoToolsTest, WriteMergesInPlaceAppendsInCallOrderAndCountsTheCall) {
  set_list({item("a", "pending", "", "старое"), item("b", "pending", "a")});
  const json r = ok("todo_write", {{"todos", json::array({
                                                  json{{"id", " x "}, {"content", " новая "}},
                                                  json{{"id", "b"}, {"status", "whatever"}, {"note", "   "}},
                                                  json{{"id", "y"}, {"content", "вторая"}, {"est_tokens", 300}},
                                                  json{{"id", "a"}, {"content", "A"}, {"status", "completed"},
                                                       {"note", std::string(700, 'n')}, {"extra", 1},
                                                       {"est_tokens", -4}},
                                                  json{{"id", "x"}, {"content", "снова"}, {"parent_id", " a "}},
                                                  "не объект",
                                                  json{{"id", "  "}, {"content", "без id"}},
                                                  json{{"id", "z"}},  // nothing to keep: skipped
                                              })}});
  // The ids come in the order of the call, not of the list, where a stands before b.
  EXPECT_EQ(r["updated"], (json{"b", "a"}));
  // An entry counts as added when its id was not in the list before the call, so the second x is
  // listed again although the first has already been merged.
  EXPECT_EQ(r["added"], (json{"x", "y", "x"}));
  EXPECT_EQ(r["removed"], 0);
  EXPECT_EQ(r["preserved"], 0);  // 4 items, 5 ids listed
  EXPECT_EQ(r["ok"], true);
  const auto todos = list();
  EXPECT_EQ(r["todos"], json(todos));
  ASSERT_EQ(ids(todos), (std::vector<std::string>{"a", "b", "x", "y"}));
  // Replaced in place: every key from the call, the note not carried over, extras dropped.
  EXPECT_EQ(todos[0], (json{{"content", "A"}, {"id", "a"}, {"note", std::string(600, 'n')}, {"status", "completed"}}));
  EXPECT_EQ(todos[1], (json{{"content", "задача b"}, {"id", "b"}, {"parent_id", "a"}, {"status", "pending"}}));
  // The later entry of one id wins; its position is that of the first.
  EXPECT_EQ(todos[2], (json{{"content", "снова"}, {"id", "x"}, {"parent_id", "a"}, {"status", "pending"}}));
  EXPECT_EQ(todos[3]["est_tokens"], 300);
  EXPECT_EQ(r["total"], 4);
  EXPECT_EQ(r["completed"], 1);
  EXPECT_EQ(r["progress_pct"], 25);
}

TEST_F(TodoToolsTest, DeletionReplaceModeAndEntrySources) {
  struct Case {
    const char* what;
    json args;
    std::vector<std::string> want;
    // Counts items that replace mode dropped because the call did not name them. An item deleted
    // by status is not counted, which is why the first case loses b and still expects 0.
    int removed;
  };
  // In the REPLACE case c is kept by its id alone since the list already holds it, b goes by
  // status, and only the unnamed a is counted, giving 1. Replace needs the JSON value true. A text
  // that does not parse as a whole counts as no entries, so together with replace it empties the
  // list.
  const std::vector<Case> cases = {
      {"deleted, also one merged in the same call",
       {{"todos", json::array({json{{"id", "b"}, {"status", " deleted "}}, json{{"id", "n"}, {"content", "x"}},
                               json{{"id", "n"}, {"status", "deleted"}}, json{{"id", "ghost"}, {"status", "deleted"}}})}},
       {"a", "c"}, 0},
      {"no entries keeps the list", json::object(), {"a", "b", "c"}, 0},
      {"replace true without entries empties it", {{"replace", true}}, {}, 3},
      {"replace as the text \"true\" is not replace", {{"replace", "true"}}, {"a", "b", "c"}, 0},
      {"mode REPLACE keeps the call's items",
       {{"mode", "REPLACE"}, {"items", json::array({json{{"id", "c"}}, json{{"id", "b"}, {"status", "deleted"}}})}},
       {"c"}, 1},
      {"todos as the JSON text of an array", {{"todos", R"([{"id":"t","content":"из текста"}])"}}, {"a", "b", "c", "t"}, 0},
      {"a malformed text is no entries", {{"todos", "[{\"id\":"}, {"replace", true}}, {}, 3},
      {"trailing text is no entries", {{"items", R"([{"id":"t","content":"x"}] и ещё)"}}, {"a", "b", "c"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_list({item("a", "pending"), item("b", "pending"), item("c", "pending")});
    const json r = ok("todo_write", c.args);
    EXPECT_EQ(ids(list()), c.want);
    EXPECT_EQ(r["removed"], c.removed);
    // The collapsed key belongs to calls that folded something, and none of these items is
    // completed.
    EXPECT_FALSE(r.contains("collapsed"));
  }
  // A deleted id that was not in the list is in neither listing.
  set_list({item("a", "pending")});
  const json r = ok("todo_write", {{"todos", json::array({json{{"id", "ghost"}, {"status", "deleted"}}})}});
  EXPECT_EQ(r["updated"], json::array());
  EXPECT_EQ(r["added"], json::array());
  // The one preserved item is a, which the call did not mention.
  EXPECT_EQ(r["preserved"], 1);
}

// The seven named items and f7 to f11 make exactly 12, enough for the default limit. A child folds
// only if it is completed, has a note, and its parent is in the list and not completed itself.
// That takes c1 and c4 and leaves c2, c3 and c5.
TEST_F(TodoToolsTest, TwelveItemsFoldCompletedChildrenWithNotesIntoOpenParents) {
  std::vector<json> items = {item("p", "in_progress", "", "  старое  "), item("c1", "completed", "p", " итог 1 "),
                             item("c2", "completed", "p"),  // no note: stays
                             item("q", "completed"), item("c3", "completed", "q", "под закрытым"),  // stays
                             item("c4", "completed", "p", "итог 2"), item("c5", "completed", "nobody", "x")};
  while (items.size() < 12) items.push_back(item("f" + std::to_string(items.size()), "pending"));
  set_list(items);
  // A call without entries still folds the stored list.
  const json r = ok("todo_write", json::object());
  EXPECT_EQ(r["collapsed"], (json{"c1", "c4"}));
  const auto todos = list();
  EXPECT_EQ(todos.size(), 10u);
  // The parent's own note is trimmed and stays first; each child follows in list order as its
  // bracketed content and trimmed note, joined by " | ".
  EXPECT_EQ(todos[0]["note"], "старое | [задача c1] итог 1 | [задача c4] итог 2");
  // The answer comes from the folded list: 10 items and 4 completed are no bloat.
  EXPECT_FALSE(r.contains("hint"));

  // A parent's folded note stops at 900 characters.
  ScopedEnv always{"QYX_TODO_BLOAT_TOTAL", "0"};
  // The limit counts characters, not bytes: 890 letters, the 4 of " | [" and the 6 of "задача"
  // make 900, though those six Cyrillic letters take 12 bytes in UTF-8. The total limit of 0 lets
  // a list of two items fold.
  std::vector<json> long_list = {item("p", "pending", "", std::string(890, 'o')), item("c", "completed", "p", "конец")};
  EXPECT_EQ(tools::compact_todo_list(long_list), (std::vector<std::string>{"c"}));
  EXPECT_EQ(long_list.at(0)["note"], std::string(890, 'o') + " | [задача");
}

TEST_F(TodoToolsTest, BloatSettingsAndHintThresholds) {
  const std::vector<json> small = {item("p", "pending"), item("c", "completed", "p", "итог")};
  struct Case {
    const char* total;
    const char* completed;
    bool folds;
  };
  // Reaching either limit is enough: "+2" folds at exactly 2 items, and 99 with 1 folds through
  // the single completed one. Text that is not a plain number falls back to the default. The
  // rejected "1x", " 1" and "-1" would have folded this list had their number been used.
  for (const auto& c : {Case{nullptr, nullptr, false}, Case{"0", nullptr, true}, Case{"+2", nullptr, true},
                        Case{"1x", nullptr, false}, Case{" 1", nullptr, false}, Case{"-1", nullptr, false},
                        Case{"", nullptr, false}, Case{"99", "1", true}, Case{"99", "+", false}}) {
    SCOPED_TRACE(std::string(c.total ? c.total : "<unset>") + "/" + (c.completed ? c.completed : "<unset>"));
    ScopedEnv t{"QYX_TODO_BLOAT_TOTAL", c.total};
    ScopedEnv d{"QYX_TODO_BLOAT_COMPLETED", c.completed};
    // The fold edits its argument in place, so each case works on a copy of small.
    auto list = small;
    EXPECT_EQ(tools::compact_todo_list(list).size(), c.folds ? 1u : 0u);
    EXPECT_EQ(list.size(), c.folds ? 1u : 2u);
  }
  // The hint goes by fixed numbers, whatever the settings say.
  ScopedEnv t{"QYX_TODO_BLOAT_TOTAL", "1000"};
  std::vector<json> eleven(11, item("x", "pending"));
  EXPECT_EQ(tools::todo_bloat_hint(eleven), "");
  // The twelfth item brings the hint, with only one item completed. Below, six completed items
  // bring it on their own, far under twelve in total.
  eleven.push_back(item("y", "completed"));
  EXPECT_EQ(tools::todo_bloat_hint(eleven),
            "⚠️ План раздут (12 задач, 1 completed). Почисти: перенеси итог completed в note родителя и удали "
            "закрытые, оставь только актуальные (≤10). Удаление: status=\"deleted\" для каждого id или один вызов "
            "todo_write с replace=true и актуальным списком.");
  std::vector<json> six(6, item("x", "completed"));
  EXPECT_TRUE(tools::todo_bloat_hint(six).starts_with("⚠️ План раздут (6 задач, 6 completed)."));
  set_list(six);
  EXPECT_TRUE(ok("todo_read").contains("hint"));
}

// Even at a limit of 0, a list with nothing to fold returns no ids and keeps its items. The first
// list shows that the same setting does fold when there is a completed child with a note.
TEST_F(TodoToolsTest, TurnEndFoldKeepsAnUnfoldableListAsItWas) {
  ScopedEnv t{"QYX_TODO_BLOAT_TOTAL", "0"};
  std::vector<json> todos = {item("p", "pending"), item("c", "completed", "p", "итог")};
  EXPECT_EQ(tools::compact_todo_list(todos), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ids(todos), (std::vector<std::string>{"p"}));
  std::vector<json> single = {item("p", "pending")};
  EXPECT_TRUE(tools::compact_todo_list(single).empty());
  EXPECT_EQ(ids(single), (std::vector<std::string>{"p"}));
}

// The sources are tried in order: a non-blank text, then state, then the remaining keys without
// project. Texts are trimmed; other values are stored as JSON with an indent of 2 and sorted keys.
// A blank text with nothing beside it reaches the last step and is stored as an object.
TEST_F(TodoToolsTest, StateWriteSourcesAndRead) {
  struct Case {
    const char* what;
    json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text trimmed", {{"text", " x "}, {"state", "другое"}}, "x"},
      {"state text", {{"text", "  "}, {"state", " s "}}, "s"},
      {"state as JSON", {{"state", {{"b", 1}, {"a", json::array({1})}}}}, "{\n  \"a\": [\n    1\n  ],\n  \"b\": 1\n}"},
      {"other keys without project", {{"project", "/p"}, {"k", "v"}}, "{\n  \"k\": \"v\"\n}"},
      {"an empty text and nothing else", {{"text", ""}}, "{\n  \"text\": \"\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json r = ok("state_write", c.args);
    EXPECT_EQ(agent::read_cell(ctx.chat_state), c.want);
    EXPECT_EQ(ok("state_read"), (json{{"state", c.want}}));
    EXPECT_EQ(r["ok"], true);
  }
  EXPECT_EQ(ok("state_write", {{"text", " x "}})["chars"], 1);

  const std::string long_text(300, 'a');
  // The count is in characters: 300 + 300 + 2 is 602, while the bytes would be 604. The answer
  // repeats only the first 500 characters, 300 of a and 200 of b.
  const json r = ok("state_write", {{"text", long_text + std::string(300, 'b') + "жж"}});
  EXPECT_EQ(r["chars"], 602);
  EXPECT_EQ(r["state"], long_text + std::string(200, 'b'));

  for (const json& bad : {json::object(), json{{"project", "/p"}}, json("текст"), json::array()}) {
    SCOPED_TRACE(bad.dump());
    // The text is put back before each refused call, so one that cleared or overwrote the state
    // before failing would be seen.
    agent::with_cell(ctx.chat_state, [](std::string& s) { s = "было"; });
    const auto e = call("state_write", bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "state_write: нужен text или state");
    EXPECT_EQ(agent::read_cell(ctx.chat_state), "было");
  }
}

}  // namespace
