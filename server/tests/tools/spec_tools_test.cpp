// The spec and lesson tools through the executor in a temporary project: defaults, refusals,
// the JSON-looking texts they keep, and spec_converge's commands on the scripted client.
#include <future>
#include <thread>

#include "runner/lessons.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tier2/t2_dispatch.hpp"
#include "tools/approvals.hpp"
#include "tools/area_arms.hpp"
#include "tools/spec_tools.hpp"
#include "workflow/spec_files.hpp"

namespace qyx::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::TempHome;
using testing::ToolExec;
using testing::write_text;

// Each path is built from the member above it, so the order of the declarations matters. The tools
// find their project through `ctx.project_path`, which some tests redirect to a folder that
// doesn't exist.
struct SpecTools : ToolExec {
  TempHome home;
  fs::path project = home / "proj";
  fs::path spec_dir = project / ".qyx" / "spec";

  SpecTools() {
    // Just the project folder is made. The spec folder is left to the tools, which lets a test
    // check that a refused call creates nothing.
    fs::create_directories(project);
    ctx.project_path = project.string();
  }
  std::string error_of(std::string_view tool, const json& args) {
    auto r = call(tool, args);
    EXPECT_FALSE(r) << tool << " " << args;
    // On an unexpected success this returns an empty string instead of reading an error that isn't
    // there, so the caller's comparison fails cleanly too.
    return r ? std::string() : r.error();
  }
  // A feature spec with every box of spec.md and tasks.md ticked.
  void ticked_spec(const std::string& slug) {
    // Upper and lower case ticks both count, so this spec has 2 of 2 acceptance boxes and, from
    // tasks.md, 1 of 1 tasks. An ASSERT that fails in here leaves this helper, not the test that
    // called it.
    ASSERT_TRUE(call("spec_write", {{"slug", slug}, {"content", "# Feature: x\n- [x] AC1\n- [X] AC2\n"}}));
    ASSERT_TRUE(call("spec_write", {{"slug", slug}, {"file", "plan.md"}, {"content", "# Plan\n"}}));
    ASSERT_TRUE(call("spec_write", {{"slug", slug}, {"file", "tasks.md"}, {"content", "- [x] T1\n"}}));
  }
};

TEST_F(SpecTools, ReadWriteAndTheirRefusals) {
  // A JSON document as content is written as the text it is.
  const std::string doc = R"({"a": [1, 2], "b": true})";
  // The slug is trimmed and lower-cased before it names a folder: " My_Spec " becomes my_spec.
  // With no `file` given, the text goes to spec.md.
  auto w = call("spec_write", {{"slug", " My_Spec "}, {"content", doc}});
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, (json{{"chars", doc.size()},
                      {"file", "spec.md"},
                      {"ok", true},
                      {"path", (spec_dir / "my_spec" / "spec.md").string()},
                      {"slug", "my_spec"}}));
  auto r = call("spec_read", {{"slug", "MY_SPEC"}});
  ASSERT_TRUE(r) << r.error();
  // The read finds the lower-cased folder but echoes the slug as the caller wrote it, while
  // spec_write answers with the normalized one.
  EXPECT_EQ(*r, (json{{"content", doc}, {"file", "spec.md"}, {"slug", "MY_SPEC"}}));

  EXPECT_EQ(error_of("spec_read", {{"slug", "my_spec"}, {"file", " x.md "}}), "unknown spec file: x.md");
  // A slash would lead out of the spec's own folder, so it's refused as part of the slug and no
  // path is tried.
  EXPECT_EQ(error_of("spec_read", {{"slug", "a/b"}}), "bad spec slug");
  EXPECT_EQ(error_of("spec_write", {{"slug", ""}, {"content", "x"}}), "bad spec slug");
  // plan.md is an accepted name that hasn't been written yet, so this fails at the read and not at
  // the name check.
  EXPECT_TRUE(error_of("spec_read", {{"slug", "my_spec"}, {"file", "plan.md"}}).starts_with("read: "));
  ctx.project_path = (home / "nowhere").string();
  EXPECT_EQ(error_of("spec_read", {{"slug", "my_spec"}}), "project path не существует");
  // The same missing project is an error from spec_read but an ordinary value with `ok` false from
  // spec_status.
  EXPECT_EQ(*call("spec_status", json::object()), (json{{"error", "project path не существует"}, {"ok", false}}));
}

TEST_F(SpecTools, CreateStatusAndConstitution) {
  // A title of blanks counts as missing, and the refusal comes before the spec folder is created,
  // as the next line checks.
  EXPECT_EQ(error_of("spec_create", {{"title", "  "}}), "spec_create: нужен title");
  EXPECT_FALSE(fs::exists(spec_dir));
  EXPECT_EQ(error_of("spec_create", {{"title", "x"}, {"kind", "epic"}}), "kind: feature|bug|idea");

  auto bug = call("spec_create", {{"title", " Падает экспорт "}, {"kind", "bug"}, {"description", "при PDF"}});
  ASSERT_TRUE(bug) << bug.error();
  // The title is trimmed and transliterated into the slug, with the space turned into a hyphen.
  EXPECT_EQ(*bug, (json{{"dir", (spec_dir / "padaet-eksport").string()},
                        {"file", "bug.md"},
                        {"kind", "bug"},
                        {"ok", true},
                        {"slug", "padaet-eksport"}}));
  // A bug gets bug.md in place of spec.md, with the description placed under Symptom.
  EXPECT_TRUE(read_text(spec_dir / "padaet-eksport" / "bug.md").starts_with("# Bug: Падает экспорт\n\n## Symptom\nпри PDF\n"));
  EXPECT_FALSE(fs::exists(spec_dir / "padaet-eksport" / "spec.md"));

  auto feature = call("spec_create", {{"title", "Login"}});
  ASSERT_TRUE(feature);
  EXPECT_EQ((*feature)["file"], "spec.md");
  auto status = call("spec_status", json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["items"].size(), 2u);
  // The feature was created second yet is listed first, so the order isn't that of creation;
  // "login" sorts before "padaet-eksport".
  EXPECT_EQ((*status)["items"][0]["slug"], "login");
  EXPECT_EQ((*status)["items"][0]["phase"], "tasks");
  EXPECT_EQ((*status)["items"][1]["phase"], "bug");
  EXPECT_EQ((*status)["constitution"], false);

  // Blank content is taken as a request to read, so it can't wipe the constitution. The answer is
  // null because no file exists yet.
  EXPECT_EQ(*call("spec_constitution", {{"content", " \n "}}), (json{{"content", nullptr}}));
  auto c = call("spec_constitution", {{"content", "Тесты обязательны.\n"}});
  ASSERT_TRUE(c);
  // `chars` counts characters, not bytes: 5 letters, a space, 11 letters, the full stop and the
  // newline make 19, though the text takes 35 bytes in UTF-8.
  EXPECT_EQ(*c, (json{{"chars", 19}, {"ok", true}, {"path", (spec_dir / "constitution.md").string()}}));
  EXPECT_EQ(*call("spec_constitution", json::object()), (json{{"content", "Тесты обязательны.\n"}}));
  EXPECT_EQ((*call("spec_status", json::object()))["constitution"], true);
}

TEST_F(SpecTools, LessonsAddListAndRefuse) {
  EXPECT_EQ(error_of("lesson_add", {{"rule", "  "}}), "lesson_add: нужен rule");
  auto a = call("lesson_add", {{"tool", "run_command"}, {"pattern", " npm "}, {"rule", " Use npm ci "}});
  ASSERT_TRUE(a) << a.error();
  // The rule matches the first one once trimmed and with case ignored, so this adds a hit instead
  // of a second lesson. The first id, pattern and wording stay, and "other" is dropped.
  auto b = call("lesson_add", {{"tool", "run_command"}, {"pattern", "other"}, {"rule", "USE NPM CI"}});
  ASSERT_TRUE(b);
  const json lesson = (*b)["lesson"];
  EXPECT_EQ(*b, (json{{"lesson", {{"hits", 2}, {"id", (*a)["lesson"]["id"]}, {"pattern", "npm"}, {"rule", "Use npm ci"},
                                  {"tool", "run_command"}}},
                      {"ok", true}}));
  const std::string id = lesson["id"];
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  auto list = call("lesson_list", json::object());
  ASSERT_TRUE(list);
  // A list of exactly one lesson shows that the repeat was merged in the file as well as in the
  // answer.
  EXPECT_EQ(*list, (json{{"lessons", {lesson}}, {"ok", true}, {"project", project.string()}}));
}

TEST_F(SpecTools, LessonAddBesideTheTurnsLearningLosesNeither) {
  // The turn's learning and the tool both read-modify-write the one file.
  std::vector<json> events;
  for (int i = 0; i < 8; ++i) events.push_back({{"kind", "result"}, {"name", "t" + std::to_string(i)}, {"ok", false}});
  std::thread learner([&] {
    for (int round = 0; round < 5; ++round) {
      // A new preview in each round makes its 8 failures new lessons rather than repeats, so 5
      // rounds should leave 40.
      for (auto& e : events) e["preview"] = "fail " + std::to_string(round);
      runner::learn_lessons_from_failures(project.string(), events);
    }
  });
  // Runs while the learner thread is writing. Each rule has its own text, so none of the 40 merges
  // into another.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(call("lesson_add", {{"tool", "x"}, {"rule", "rule " + std::to_string(i)}}));
  learner.join();
  auto list = call("lesson_list", json::object());
  ASSERT_TRUE(list);
  std::size_t mine = 0, learned = 0;
  // The conditional picks a counter and the increment applies to it. Tool "x" marks the lessons
  // added by this thread, as the learner's are named t0 to t7.
  for (const json& l : (*list)["lessons"]) (l["tool"] == "x" ? mine : learned)++;
  // If either side saved over the other's change, one of the two counts would fall below 40.
  EXPECT_EQ(mine, 40u);
  EXPECT_EQ(learned, 40u);
}

TEST_F(SpecTools, ALessonThatCannotBeSavedIsAFailure) {
  // The lessons folder is a file: nothing can be written under it.
  write_text(home.data_dir() / "lessons", "not a folder");
  auto r = call("lesson_add", {{"rule", "keep"}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST_F(SpecTools, ConvergeRunsEightCommandsInOrderOnTheClient) {
  // With every box ticked, the verdict depends on the commands alone.
  ticked_spec("done-spec");
  hub->run_commands(true);
  // Ten entries in the end, of which the first 8 are looked at. The number 7 is skipped but still
  // uses up a place, so "echo 3" is the last to run and "echo 4" and "echo 5" are left out.
  json commands = json::array({"echo one", 7, "exit 3", "printf two >&2"});
  for (int i = 0; i < 6; ++i) commands.push_back("echo " + std::to_string(i));
  auto r = call("spec_converge", {{"slug", "done-spec"}, {"commands", commands}});
  ASSERT_TRUE(r) << r.error();
  // "exit 3" fails, which lowers the verdict and `commands_ok` but neither fails the call nor
  // stops the commands after it.
  EXPECT_EQ((*r)["verdict"], "partial");
  EXPECT_EQ((*r)["commands_ok"], false);
  EXPECT_EQ((*r)["acceptance"], (json{{"done", 2}, {"total", 2}}));
  EXPECT_EQ((*r)["tasks"], (json{{"done", 1}, {"total", 1}}));

  const auto jobs = hub->jobs();
  ASSERT_EQ(jobs.size(), 7u);  // the 8 entries looked at, less the number
  const std::vector<std::string> ran = {"echo one", "exit 3", "printf two >&2", "echo 0", "echo 1", "echo 2", "echo 3"};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].kind, "local_exec");
    EXPECT_EQ(jobs[i].args, (json{{"cmd", ran[i]}, {"cwd", project.string()}, {"kind", "cmd"}}));
    // Each command gets its own limit of 900 seconds on the client.
    EXPECT_EQ(jobs[i].limit_secs, 900u);
  }
  const std::string converge = read_text(spec_dir / "done-spec" / "converge.md");
  EXPECT_NE(converge.find("- Commands: 7\n- Verdict: **partial**\n"), std::string::npos) << converge;
  EXPECT_NE(converge.find("## Command results\n- echo one: code=0 ok=true\n- exit 3: code=3 ok=false\n"),
            std::string::npos)
      << converge;

  auto ok = call("spec_converge", {{"slug", "done-spec"}, {"commands", {"true"}}});
  ASSERT_TRUE(ok);
  // The same spec with one command that succeeds converges, so the earlier "partial" came from the
  // failing command.
  EXPECT_EQ((*ok)["verdict"], "converged");
}

TEST_F(SpecTools, ConvergeWithoutAClientOrASpec) {
  ticked_spec("s");
  hub->set_no_client(true);
  auto r = call("spec_converge", {{"slug", "s"}, {"commands", {"make test", "make lint"}}});
  ASSERT_TRUE(r) << r.error();
  // Having no client is not an error of the call: each command is recorded with code -1, and the
  // report is still written.
  EXPECT_EQ((*r)["verdict"], "partial");
  EXPECT_EQ((*r)["commands_ok"], false);
  EXPECT_NE(read_text(spec_dir / "s" / "converge.md").find("- make test: code=-1 ok=false\n- make lint: code=-1 ok=false\n"),
            std::string::npos);

  hub->set_no_client(false);
  // The client can run commands again, so a missing job below means the call was refused before
  // reaching it.
  hub->run_commands(true);
  const std::size_t before = hub->jobs().size();
  // A spec that cannot converge runs nothing on the client and creates nothing.
  struct Case {
    std::string project, slug, error;
  } cases[] = {
      {project.string(), "nothing-here", "spec not found"},
      {project.string(), "a/b", "bad spec slug"},
      {(home / "gone").string(), "s", "project path не существует"},
  };
  for (const auto& c : cases) {
    // The last case keeps the valid slug "s" and changes the project instead, so the project check
    // is what stops it.
    ctx.project_path = c.project;
    EXPECT_EQ(error_of("spec_converge", {{"slug", c.slug}, {"commands", {"touch ran"}}}), c.error) << c.slug;
  }
  EXPECT_EQ(hub->jobs().size(), before);
  EXPECT_FALSE(fs::exists(spec_dir / "nothing-here"));
  EXPECT_FALSE(fs::exists(home / "gone"));
}

TEST_F(SpecTools, ConvergeCommandsWaitForApproval) {
  ticked_spec("s");
  testing::ScopedEnv approvals("QYX_APPROVALS", "1");
  hub->run_commands(true);
  // The call blocks until the approval is decided, so it runs on its own thread while this one
  // plays the user.
  auto result = std::async(std::launch::async, [&] {
    return call("spec_converge", {{"slug", "s"}, {"commands", {"rm -rf build", "echo safe"}}});
  });
  auto ev = take_event(events_rx, std::chrono::seconds(10));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "approval");
  const json data = json::parse(ev->data);
  EXPECT_EQ(data["tool"], "spec_converge");
  // Nothing may reach the client while the question is open.
  EXPECT_EQ(hub->count("local_exec"), 0u);
  // The token from the event ties the answer to the waiting call; `false` refuses it.
  EXPECT_TRUE(decide_approval(data["token"], false));
  auto r = result.get();
  // A single decision is enough to finish the call: the refused "rm -rf build" gets code -1, and
  // "echo safe" runs without a second answer.
  ASSERT_TRUE(r) << r.error();
  // The refused command is a failed record; the next one still runs.
  EXPECT_EQ(hub->count("local_exec"), 1u);
  EXPECT_NE(read_text(spec_dir / "s" / "converge.md").find("- rm -rf build: code=-1 ok=false\n- echo safe: code=0 ok=true\n"),
            std::string::npos);
}

// spec_move and spec_validate through the executor and its tier-2 arm.
struct SpecTier2 : SpecTools {
  // Installing returns the arm that was there before; it's kept so that the destructor can put it
  // back for the tests that follow.
  AreaArm before = install_t2_arm(tier2::dispatch_t2_tool);
  ~SpecTier2() override { install_t2_arm(std::move(before)); }
};

TEST_F(SpecTier2, ArgumentsProjectsAndFailures) {
  // Spec a has an acceptance box and b has none, which is what separates their spec_validate
  // errors further down.
  write_text(spec_dir / "a" / "spec.md", "# A\n- [ ] x\n");
  write_text(spec_dir / "b" / "spec.md", "# B\n");
  const fs::path other = home / "other";
  write_text(other / ".qyx" / "spec" / "elsewhere" / "spec.md", "# E\n");
  struct Case {
    const char* what;
    const char* tool;
    json args;
    std::string status_of;  // the native spec whose status file must then hold this
    std::string fails;      // the call's failure text, when it fails
  } cases[] = {
      {"spec_id first", "spec_move", {{"spec_id", "a"}, {"from", "b"}, {"to_status", "done"}, {"to", "active"}}, "a:done\n", ""},
      {"then from", "spec_move", {{"from", " b "}, {"name", "a"}, {"to", "active"}}, "b:active\n", ""},
      {"then name", "spec_move", {{"spec_id", "  "}, {"name", "a"}, {"to", "planned"}}, "a:planned\n", ""},
      {"path over the chat's project", "spec_move", {{"spec_id", "elsewhere"}, {"to", "done"}, {"path", other.string()}}, "", ""},
      {"root when no path", "spec_move", {{"spec_id", "elsewhere"}, {"to", "active"}, {"path", 3}, {"root", other.string()}}, "", ""},
      {"bad status", "spec_move", {{"spec_id", "a"}, {"to_status", "archived"}}, "", "to_status: planned|active|done"},
      {"no id", "spec_move", {{"to", "done"}}, "", "spec_move: нужен spec_id"},
      {"unknown", "spec_move", {{"spec_id", "zz"}, {"to", "done"}}, "", "spec_move: спека zz не найдена"},
  };
  // The cases share the same folders and run in order, so a goes to done and later to planned.
  // Each status is therefore read right after its own call.
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    if (!c.fails.empty()) {
      EXPECT_EQ(r ? std::string() : r.error(), c.fails) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    if (!c.status_of.empty()) {
      // Splits the expectation at its first colon: "a:done\n" means that the status file of a
      // holds "done\n", newline included.
      const std::size_t colon = c.status_of.find(':');
      EXPECT_EQ(read_text(spec_dir / c.status_of.substr(0, colon) / "status"), c.status_of.substr(colon + 1)) << c.what;
    }
  }
  // "active" comes from the later case, where `path` is the number 3 and is passed over in favour
  // of `root`. The case before it had written "done" through `path`.
  EXPECT_EQ(read_text(other / ".qyx" / "spec" / "elsewhere" / "status"), "active\n");
  EXPECT_FALSE(fs::exists(spec_dir / "elsewhere"));

  // spec_validate: `name`, then `id`, always in the chat's project, always a value.
  auto a = call("spec_validate", {{"name", "a"}, {"id", "b"}, {"path", other.string()}});
  ASSERT_TRUE(a);
  // Both `name` and `id` are given and `name` wins. The `path` to the other project has no effect,
  // since a exists just in the chat's project.
  EXPECT_EQ((*a)["spec"]["slug"], "a");
  EXPECT_EQ((*a)["errors"], json::array({"нет tasks"}));
  auto b = call("spec_validate", {{"id", "b"}});
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["errors"], json::array({"нет acceptance criteria", "нет tasks"}));
  auto elsewhere = call("spec_validate", {{"name", "elsewhere"}, {"root", other.string()}});
  ASSERT_TRUE(elsewhere);
  // The spec does exist under `root`, so not finding it shows that `root` is ignored here too. A
  // missing spec is reported as a value, not as a failure.
  EXPECT_EQ(*elsewhere, (json{{"error", "spec не найден: elsewhere"}, {"valid", false}}));
  EXPECT_EQ(hub->jobs().size(), 0u);
  // Names are matched whole and exactly.
  auto other_case = call("Spec_Move", {{"spec_id", "a"}, {"to", "done"}});
  // Passes on a failure or on an answer without a `system` key; either way the differently cased
  // name must not have been handled as spec_move.
  EXPECT_FALSE(other_case && other_case->contains("system"));
}

}  // namespace
}  // namespace qyx::tools
