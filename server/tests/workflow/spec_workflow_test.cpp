// The spec workflow's files: slugs, names, checkboxes, templates, convergence verdicts, the
// status of all specs, and the lessons store.
#include <gtest/gtest.h>

#include "agent/tool_lessons.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "workflow/lesson_store.hpp"
#include "workflow/spec_converge.hpp"
#include "workflow/spec_files.hpp"
#include "workflow/spec_status.hpp"

namespace qyx::workflow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// The failure text, or "" for a success.
template <class T>
std::string err(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

struct Specs : ::testing::Test {
  TempHome home;
  fs::path project = home / "proj";
  fs::path root = project / ".qyx" / "spec";
  Specs() { fs::create_directories(project); }
  std::string p() const { return project.string(); }
};

TEST(SpecNames, SlugsOfTitles) {
  struct Case {
    std::string title, slug;
  } cases[] = {
      {"Экспорт в PDF (v2.0)", "eksport-v-pdf-v2-0"},
      {"Щука & Ёж_Ъ", "schuka-ezh"},
      {"Привет, мир!", "privet-mir"},
      {"  Hello   World  ", "hello-world"},
      {"Schön straße", "schn-strae"},
      {std::string(63, 'a') + " b", std::string(63, 'a') + "-"},
      {std::string(70, 'z'), std::string(64, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(spec_slug(c.title), c.slug) << c.title;
  const std::uint64_t before = core::unix_seconds();
  const std::string s = spec_slug("!!!");
  ASSERT_TRUE(s.starts_with("spec-")) << s;
  EXPECT_GE(std::stoull(s.substr(5)), before);
}

TEST(SpecNames, SlugAndFileChecks) {
  EXPECT_EQ(check_spec_slug(" My_Spec "), "my_spec");
  for (std::string bad : {std::string(), std::string("a/b"), std::string(".."), std::string("спека"), std::string(81, 'a')})
    EXPECT_EQ(err(check_spec_slug(bad)), "bad spec slug") << bad;
  EXPECT_TRUE(check_spec_slug(std::string(80, 'a')));
  EXPECT_EQ(check_spec_file_name(" plan.md "), "plan.md");
  for (const char* bad : {"Plan.md", "constitution.md", "../spec.md", "status"})
    EXPECT_EQ(err(check_spec_file_name(bad)), "unknown spec file: " + std::string(bad)) << bad;
}

TEST(SpecNames, Checkboxes) {
  EXPECT_EQ(count_checkboxes("- [ ] a - [X] b\n  - [x] c"), (Checkboxes{2, 3}));
  EXPECT_EQ(count_checkboxes("- [] none -[x] no - [y] no"), (Checkboxes{0, 0}));
  EXPECT_EQ(count_checkboxes("- [- [x]"), (Checkboxes{1, 1}));
}

TEST_F(Specs, WritesAreCutAndTemplatesKeepExistingFiles) {
  const std::string big(250000, 'w');
  auto w = write_spec_file(p(), "big", "tasks.md", big);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ((*w)["chars"], 200000);
  EXPECT_EQ(read_text(root / "big" / "tasks.md").size(), 200000u);
  // Characters, not bytes.
  std::string zh;
  for (int i = 0; i < 50000; ++i) zh += "ж";
  auto c = write_constitution(p(), zh);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["chars"], 40000);
  EXPECT_EQ(read_text(root / "constitution.md").size(), 80000u);

  ASSERT_TRUE(spec_create(p(), "feature", "Login", "first"));
  write_text(root / "login" / "plan.md", "my plan");
  auto again = spec_create(p(), "feature", "Login", "second");
  ASSERT_TRUE(again);
  EXPECT_EQ(read_text(root / "login" / "plan.md"), "my plan");
  EXPECT_EQ(read_text(root / "login" / "tasks.md"), "# Tasks\n\n- [ ] T1 \n- [ ] T2 \n");
  EXPECT_NE(read_text(root / "login" / "spec.md").find("## Problem\nsecond\n"), std::string::npos);

  // Reading a missing spec creates no folder for it.
  EXPECT_TRUE(err(read_spec_file(p(), "ghost", "spec.md")).starts_with("read: "));
  EXPECT_FALSE(fs::exists(root / "ghost"));
}

TEST_F(Specs, ConvergenceVerdicts) {
  ASSERT_TRUE(spec_create(p(), "feature", "Fresh", ""));
  auto fresh = converge_spec(p(), "fresh", {});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, (json{{"acceptance", {{"done", 0}, {"total", 4}}},
                          {"commands_ok", true},
                          {"ok", true},
                          {"path", (root / "fresh" / "converge.md").string()},
                          {"slug", "fresh"},
                          {"tasks", {{"done", 0}, {"total", 2}}},
                          {"verdict", "partial"}}));
  EXPECT_EQ(read_text(root / "fresh" / "converge.md"),
            "# Convergence: fresh\n\n- Spec: ok\n- Plan: ok\n- Acceptance: 0/4\n- Tasks: 0/2\n- Commands: 0\n"
            "- Verdict: **partial**\n\n");

  write_text(root / "done" / "spec.md", "# S\n- [x] a\n- [X] b\n");
  write_text(root / "done" / "plan.md", "plan");
  write_text(root / "done" / "tasks.md", "- [x] t\n");
  struct Case {
    json commands;
    const char* verdict;
    bool commands_ok;
  } cases[] = {
      {json::array(), "converged", true},
      {json::array({{{"cmd", "a"}, {"ok", false}, {"code", 0}}}), "converged", true},
      {json::array({{{"cmd", "a"}, {"ok", false}, {"code", 1}}}), "partial", false},
      {json::array({{{"code", 2.5}}}), "partial", false},
      {json::array({"not an object"}), "partial", false},
      {json::array({{{"ok", true}, {"code", 18446744073709551615ull}}}), "converged", true},
  };
  for (const auto& c : cases) {
    auto r = converge_spec(p(), "DONE", std::vector<json>(c.commands.begin(), c.commands.end()));
    ASSERT_TRUE(r) << c.commands;
    EXPECT_EQ((*r)["verdict"], c.verdict) << c.commands;
    EXPECT_EQ((*r)["commands_ok"], c.commands_ok) << c.commands;
  }
  EXPECT_NE(read_text(root / "done" / "converge.md").find("## Command results\n- ?: code=-1 ok=true\n"), std::string::npos);
  ASSERT_TRUE(converge_spec(p(), "done", {json{{"code", 2.5}}}));
  EXPECT_NE(read_text(root / "done" / "converge.md").find("- ?: code=-1 ok=false\n"), std::string::npos);

  // No spec.md or plan.md: failed, both "missing"; no checkbox at all: failed.
  ASSERT_TRUE(spec_create(p(), "bug", "Crash", ""));
  auto bug = converge_spec(p(), "crash", {});
  ASSERT_TRUE(bug);
  EXPECT_EQ((*bug)["verdict"], "failed");
  EXPECT_NE(read_text(root / "crash" / "converge.md").find("- Spec: missing\n- Plan: missing\n"), std::string::npos);
  write_text(root / "plain" / "spec.md", "# no boxes");
  write_text(root / "plain" / "plan.md", "plan");
  EXPECT_EQ((*converge_spec(p(), "plain", {}))["verdict"], "failed");

  EXPECT_EQ(err(converge_spec(p(), "nope", {})), "spec not found");
  EXPECT_FALSE(fs::exists(root / "nope"));
  EXPECT_EQ(err(converge_spec((home / "absent").string(), "x", {})), "project path не существует");
}

TEST_F(Specs, StatusOfNativeAndLegacySpecs) {
  write_text(root / "t-only" / "tasks.md", "- [ ] a\n- [x] b\n");
  write_text(root / "b-conv" / "tasks.md", "- [x] a\n- [x] b\n");
  write_text(root / "b-conv" / "converge.md", "Verdict: CONVERGED");
  write_text(root / "c-impl" / "tasks.md", "- [x] a\n");
  write_text(root / "d-spec" / "spec.md", "## Notes\n# Real\n");
  write_text(root / "e-plan" / "spec.md", "");
  write_text(root / "f-assess" / "bug.md", "x");
  write_text(root / "f-assess" / "assessment.md", "x");
  write_text(root / "f-assess" / "status", "Done\n");
  write_text(root / "g-paused" / "bug.md", "x");
  write_text(root / "g-paused" / "status", "paused");
  write_text(root / "h-dup" / "spec.md", "#   real  \n");
  write_text(project / "specs" / "active" / "42-login.md", "---\nid: 42\ntitle: \"'Login'\"\n---\n- [x] a\n");
  write_text(project / "specs" / "done" / "x.md", "no front matter");
  write_text(project / "specs" / "planned" / "x.md", "again");

  const json s = spec_status_all(p());
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["legacy_items"], 3);
  std::map<std::string, json> by_slug;
  for (const json& item : s["items"]) by_slug[item["slug"]] = item;
  EXPECT_EQ(by_slug["t-only"], (json{{"acceptance", {{"done", 0}, {"total", 0}}},
                                     {"converged", false},
                                     {"files", {"tasks.md"}},
                                     {"has_plan", false},
                                     {"has_tasks", true},
                                     {"phase", "tasks"},
                                     {"slug", "t-only"},
                                     {"status", "tasks"},
                                     {"tasks", {{"done", 1}, {"total", 2}}},
                                     {"title", "t-only"}}));
  EXPECT_EQ(by_slug["b-conv"]["phase"], "converged");
  EXPECT_EQ(by_slug["c-impl"]["phase"], "implement");
  EXPECT_EQ(by_slug["d-spec"]["phase"], "spec");
  EXPECT_EQ(by_slug["d-spec"]["title"], "Real");
  EXPECT_EQ(by_slug["e-plan"]["phase"], "plan");
  EXPECT_EQ(by_slug["f-assess"]["phase"], "converged");
  EXPECT_EQ(by_slug["f-assess"]["status"], "done");
  EXPECT_EQ(by_slug["g-paused"]["phase"], "bug");
  EXPECT_EQ(by_slug["g-paused"]["status"], "paused");
  // "real" is d-spec's title too, ignoring case and blanks: the later folder is hidden.
  EXPECT_FALSE(by_slug.contains("h-dup"));
  const json legacy = by_slug["42-login"];
  EXPECT_EQ(legacy["title"], "'Login'");
  EXPECT_EQ(legacy["phase"], "implement");
  EXPECT_EQ(legacy["files"], json::array({"specs/active/42-login.md"}));
  EXPECT_EQ(legacy["legacy"], true);
  // The same x in planned and done: listed once, from planned.
  EXPECT_EQ(by_slug["x"]["legacy_status"], "planned");
  // Native folders in name order.
  EXPECT_EQ(s["items"][0]["slug"], "b-conv");

  const json empty = spec_status_all((home / "empty-proj").string());
  EXPECT_EQ(empty, (json{{"error", "project path не существует"}, {"ok", false}}));
}

TEST_F(Specs, LessonsLimitsAndMatching) {
  auto first = lesson_add(p(), "t", "", "Rule " + std::string(700, 'r'));
  ASSERT_TRUE(first);
  EXPECT_EQ(core::utf8_length(first->rule), 600u);
  auto again = lesson_add(p(), "t", "", "  rule " + std::string(700, 'R') + " ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hits, 2u);
  EXPECT_EQ(again->rule, first->rule);
  auto other_tool = lesson_add(p(), "t ", "", "Rule " + std::string(700, 'r'));
  ASSERT_TRUE(other_tool);
  EXPECT_EQ(other_tool->hits, 1u);
  auto blank = lesson_add(p(), "t", "", "   ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, agent::Lesson{});
  EXPECT_EQ(agent::load_lessons(p()).size(), 2u);

  // A list of 130 written by another writer is trimmed to the newest 120 by the next new lesson;
  // a bump keeps them all.
  std::vector<agent::Lesson> many;
  for (int i = 0; i < 130; ++i) many.push_back({"id" + std::to_string(i), "x", "", "r" + std::to_string(i), 1});
  ASSERT_TRUE(agent::save_lessons(p(), many));
  ASSERT_TRUE(lesson_add(p(), "x", "", "r5"));
  EXPECT_EQ(agent::load_lessons(p()).size(), 130u);
  ASSERT_TRUE(lesson_add(p(), "x", "", "new"));
  auto kept = agent::load_lessons(p());
  ASSERT_EQ(kept.size(), 120u);
  EXPECT_EQ(kept.front().id, "id11");
  EXPECT_EQ(kept.back().rule, "new");

  // A damaged file lists as empty and is replaced by the next lesson.
  write_text(agent::lessons_path(p()), "{not json");
  EXPECT_EQ(lesson_list(p())["lessons"], json::array());
  ASSERT_TRUE(lesson_add(p(), "x", "", "fresh"));
  EXPECT_EQ(lesson_list("  " + p() + "  ")["lessons"].size(), 1u);
}

}  // namespace
}  // namespace qyx::workflow
