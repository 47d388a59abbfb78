// The spec workflow's files: slugs, names, checkboxes, templates, convergence verdicts, the
// status of all specs, and the lessons store.
#include <gtest/gtest.h>

#include "agent/tool_lessons.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "workflow/lesson_store.hpp"
#include "index-core/index_build.hpp"
#include "workflow/spec_converge.hpp"
#include "workflow/spec_dedup.hpp"
#include "workflow/spec_files.hpp"
#include "workflow/spec_list.hpp"
#include "workflow/spec_move.hpp"
#include "workflow/spec_status.hpp"
#include "workflow/spec_validate.hpp"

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

// Gives a test an empty project inside a temporary home. The members are built in order, project
// from home and root from project, so their order matters. Only the project folder is created; the
// spec folder is left to the code under test or to the test's own files.
struct Specs : ::testing::Test {
  TempHome home;
  fs::path project = home / "proj";
  fs::path root = project / ".qyx" / "spec";
  Specs() { fs::create_directories(project); }
  std::string p() const { return project.string(); }
};

TEST(SpecNames, SlugsOfTitles) {
  // Cyrillic is written in Latin letters, hard signs vanish, and other non-ASCII letters such as ö
  // and ß are dropped. Separators at the ends leave no hyphen, but the cut to 64 comes last: 63
  // letters, a blank and b give a slug that ends in the hyphen.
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
  // Read before the call, so the seconds in the fallback name cannot be smaller.
  const std::uint64_t before = core::unix_seconds();
  const std::string s = spec_slug("!!!");
  // An ASSERT, since taking the number from a shorter or different text would throw.
  ASSERT_TRUE(s.starts_with("spec-")) << s;
  EXPECT_GE(std::stoull(s.substr(5)), before);
}

TEST(SpecNames, SlugAndFileChecks) {
  // A given slug is trimmed and lower-cased but not rewritten: the underscore stays, where a
  // title's slug would turn it into a hyphen.
  EXPECT_EQ(check_spec_slug(" My_Spec "), "my_spec");
  for (std::string bad : {std::string(), std::string("a/b"), std::string(".."), std::string("спека"), std::string(81, 'a')})
    EXPECT_EQ(err(check_spec_slug(bad)), "bad spec slug") << bad;
  // A given slug may have 80 characters, more than the 64 that a title is cut to.
  EXPECT_TRUE(check_spec_slug(std::string(80, 'a')));
  // File names are trimmed, but their case must match, so Plan.md is refused below. The
  // constitution is refused as well; it has its own writer.
  EXPECT_EQ(check_spec_file_name(" plan.md "), "plan.md");
  for (const char* bad : {"Plan.md", "constitution.md", "../spec.md", "status"})
    EXPECT_EQ(err(check_spec_file_name(bad)), "unknown spec file: " + std::string(bad)) << bad;
}

TEST(SpecNames, Checkboxes) {
  // The pair is done, then total. A box counts in the middle of a line too, and both x and X mark
  // it as done.
  EXPECT_EQ(count_checkboxes("- [ ] a - [X] b\n  - [x] c"), (Checkboxes{2, 3}));
  // Near misses: no blank inside the brackets, no blank after the hyphen, and a letter other than
  // x.
  EXPECT_EQ(count_checkboxes("- [] none -[x] no - [y] no"), (Checkboxes{0, 0}));
  // The first "- [" turns out not to be a box. The search must go on right behind it, or it would
  // skip the real box that starts inside the same text.
  EXPECT_EQ(count_checkboxes("- [- [x]"), (Checkboxes{1, 1}));
}

// Acceptance criteria are the boxes of their own section: a requirements list beside them is not
// counted; a spec without such a section counts every box.
TEST(SpecNames, AcceptanceCriteriaOfTheirSection) {
  // A deeper heading stays within the section, and one of the same level ends it. Several
  // acceptance sections are added up. A section that exists but has no boxes gives 0 of 0;
  // counting the whole spec is only for specs without such a heading, and "#Acceptance" without a
  // blank is not one.
  const struct {
    const char* spec;
    Checkboxes want;
  } cases[] = {
      {"# F\n## Requirements\n- [ ] R1 \n- [ ] R2 \n\n## Acceptance criteria\n- [ ] AC1 \n- [x] AC2 \n\n## Non-goals\n- [ ] N\n", {1, 2}},
      {"## Acceptance Criteria\n- [x] a\n### Edge cases\n- [ ] b\n## Notes\n- [ ] c\n", {1, 2}},
      {"# Критерии приёмки\n- [ ] a\n# План\n- [ ] b\n", {0, 1}},
      {"## Acceptance\n- [x] a\n## Other\n- [ ] b\n## Acceptance (part 2)\n- [ ] c\n", {1, 2}},
      {"# S\n- [x] a\n- [ ] b\n", {1, 2}},
      {"## Acceptance criteria\n\n## Notes\n- [ ] b\n", {0, 0}},
      {"#Acceptance is not a heading\n- [ ] a\n", {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptance_checkboxes(c.spec), c.want) << c.spec;
}

TEST_F(Specs, WritesAreCutAndTemplatesKeepExistingFiles) {
  // Over the limit of 200000 characters. The write succeeds, and the result reports the shortened
  // length.
  const std::string big(250000, 'w');
  auto w = write_spec_file(p(), "big", "tasks.md", big);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ((*w)["chars"], 200000);
  EXPECT_EQ(read_text(root / "big" / "tasks.md").size(), 200000u);
  // Characters, not bytes.
  std::string zh;
  // Two bytes per letter: the cut at 40000 characters leaves 80000 bytes.
  for (int i = 0; i < 50000; ++i) zh += "ж";
  auto c = write_constitution(p(), zh);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["chars"], 40000);
  EXPECT_EQ(read_text(root / "constitution.md").size(), 80000u);

  // A blank main file is written from the template; plan.md and tasks.md only when missing.
  write_text(root / "login" / "spec.md", " \n");
  // Must survive the create below, even though the blank main file beside it is replaced.
  write_text(root / "login" / "plan.md", "my plan");
  auto first = spec_create(p(), "feature", "Login", "first");
  ASSERT_TRUE(first);
  // A main file of blanks only counts as absent, so this is an ordinary create without the
  // "existing" mark.
  EXPECT_FALSE(first->contains("existing"));
  EXPECT_EQ(read_text(root / "login" / "plan.md"), "my plan");
  EXPECT_EQ(read_text(root / "login" / "tasks.md"), "# Tasks\n\n- [ ] T1 \n- [ ] T2 \n");
  // The last argument of the create ends up under the Problem heading.
  EXPECT_NE(read_text(root / "login" / "spec.md").find("## Problem\nfirst\n"), std::string::npos);

  // A second create over a main file with text in it keeps the whole folder as it was.
  struct Again {
    // The main file differs by kind, and it is the one whose text decides whether the folder is
    // left alone.
    std::string kind, title, file;
  } agains[] = {{"feature", "Login", "spec.md"}, {"bug", "Crash", "bug.md"}, {"idea", "Maybe", "assessment.md"}};
  for (const auto& a : agains) {
    auto made = spec_create(p(), a.kind, a.title, "one");
    ASSERT_TRUE(made) << a.kind;
    // The folder is found through the returned slug, so the loop does not repeat the slug rules.
    const fs::path dir = root / (*made)["slug"].get<std::string>();
    write_text(dir / a.file, "user's own text");
    write_text(dir / "tasks.md", "- [x] mine");
    // Removed so that a second create which filled in missing files would be noticed. For a kind
    // that has no plan.md this does nothing.
    fs::remove(dir / "plan.md");
    auto again = spec_create(p(), a.kind, a.title, "two");
    ASSERT_TRUE(again) << a.kind;
    // The second call succeeds and points at the spec that is there; its text "two" is not used
    // anywhere.
    EXPECT_EQ(*again, (json{{"dir", dir.string()}, {"existing", true}, {"file", a.file}, {"kind", a.kind},
                            {"ok", true}, {"slug", (*made)["slug"]}}));
    EXPECT_EQ(read_text(dir / a.file), "user's own text") << a.kind;
    EXPECT_EQ(read_text(dir / "tasks.md"), "- [x] mine") << a.kind;
    EXPECT_FALSE(fs::exists(dir / "plan.md")) << a.kind;
  }

  // Reading a missing spec creates no folder for it.
  EXPECT_TRUE(err(read_spec_file(p(), "ghost", "spec.md")).starts_with("read: "));
  // The failed read above must not leave a folder behind, since it would then be listed as a spec.
  EXPECT_FALSE(fs::exists(root / "ghost"));
}

TEST_F(Specs, ConvergenceVerdicts) {
  // The template brings two acceptance boxes and two tasks, none ticked. That is why the counts
  // below are 0 of 2, and the verdict is partial, not failed.
  ASSERT_TRUE(spec_create(p(), "feature", "Fresh", ""));
  auto fresh = converge_spec(p(), "fresh", {});
  ASSERT_TRUE(fresh) << fresh.error();
  // With no commands given, commands_ok is true.
  EXPECT_EQ(*fresh, (json{{"acceptance", {{"done", 0}, {"total", 2}}},
                          {"commands_ok", true},
                          {"ok", true},
                          {"path", (root / "fresh" / "converge.md").string()},
                          {"slug", "fresh"},
                          {"tasks", {{"done", 0}, {"total", 2}}},
                          {"verdict", "partial"}}));
  EXPECT_EQ(read_text(root / "fresh" / "converge.md"),
            "# Convergence: fresh\n\n- Spec: ok\n- Plan: ok\n- Acceptance: 0/2\n- Tasks: 0/2\n- Commands: 0\n"
            "- Verdict: **partial**\n\n");

  // Both boxes are done, as is the only task below, so from here the verdict depends on the
  // commands alone.
  write_text(root / "done" / "spec.md", "# S\n- [x] a\n- [X] b\n");
  write_text(root / "done" / "plan.md", "plan");
  write_text(root / "done" / "tasks.md", "- [x] t\n");
  // A command passes if its ok is true or its code is 0, so ok false with code 0 still converges.
  // A code that is not a whole number does not count as 0, and an entry that is not an object
  // fails.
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
    // The slug is given in capitals and still reaches the folder "done". The commands are copied
    // out of the JSON array because the call takes a vector.
    auto r = converge_spec(p(), "DONE", std::vector<json>(c.commands.begin(), c.commands.end()));
    ASSERT_TRUE(r) << c.commands;
    EXPECT_EQ((*r)["verdict"], c.verdict) << c.commands;
    EXPECT_EQ((*r)["commands_ok"], c.commands_ok) << c.commands;
  }
  // The report is rewritten by each run, so this is the last case: no cmd shows as ?, and the
  // code, too large for a signed 64-bit number, shows as -1.
  EXPECT_NE(read_text(root / "done" / "converge.md").find("## Command results\n- ?: code=-1 ok=true\n"), std::string::npos);
  // The fractional code is also written as -1, this time with ok false because nothing else marks
  // the command as passed.
  ASSERT_TRUE(converge_spec(p(), "done", {json{{"code", 2.5}}}));
  EXPECT_NE(read_text(root / "done" / "converge.md").find("- ?: code=-1 ok=false\n"), std::string::npos);

  // No spec.md or plan.md: failed, both "missing"; no checkbox at all: failed.
  ASSERT_TRUE(spec_create(p(), "bug", "Crash", ""));
  auto bug = converge_spec(p(), "crash", {});
  ASSERT_TRUE(bug);
  // A bug has neither spec.md nor plan.md, and that outweighs any boxes it may have.
  EXPECT_EQ((*bug)["verdict"], "failed");
  EXPECT_NE(read_text(root / "crash" / "converge.md").find("- Spec: missing\n- Plan: missing\n"), std::string::npos);
  // The other way to fail: both files are there, but there is not one box to measure progress by.
  write_text(root / "plain" / "spec.md", "# no boxes");
  write_text(root / "plain" / "plan.md", "plan");
  EXPECT_EQ((*converge_spec(p(), "plain", {}))["verdict"], "failed");

  EXPECT_EQ(err(converge_spec(p(), "nope", {})), "spec not found");
  // The error must come before the report is written, otherwise the wrong name would gain a
  // folder.
  EXPECT_FALSE(fs::exists(root / "nope"));
  EXPECT_EQ(err(converge_spec((home / "absent").string(), "x", {})), "project path не существует");
}

TEST_F(Specs, StatusOfNativeAndLegacySpecs) {
  // One of two tasks is done, so the phase stays at tasks. With all of them done it becomes
  // implement, as in c-impl, and converged once converge.md says so, as in b-conv; the verdict is
  // found there in capitals and without the bold marks.
  write_text(root / "t-only" / "tasks.md", "- [ ] a\n- [x] b\n");
  write_text(root / "b-conv" / "tasks.md", "- [x] a\n- [x] b\n");
  write_text(root / "b-conv" / "converge.md", "Verdict: CONVERGED");
  write_text(root / "c-impl" / "tasks.md", "- [x] a\n");
  // The title comes from the first heading of level one, so "## Notes" is passed over and "Real"
  // is used.
  write_text(root / "d-spec" / "spec.md", "## Notes\n# Real\n");
  // An empty spec.md is not taken for a written one: the phase becomes plan, not spec.
  write_text(root / "e-plan" / "spec.md", "");
  write_text(root / "f-assess" / "bug.md", "x");
  write_text(root / "f-assess" / "assessment.md", "x");
  // A status of done puts the phase at converged, whatever the files say. "paused" below is shown
  // as the status, but the phase still comes from the files.
  write_text(root / "f-assess" / "status", "Done\n");
  write_text(root / "g-paused" / "bug.md", "x");
  write_text(root / "g-paused" / "status", "paused");
  write_text(root / "h-dup" / "spec.md", "#   real  \n");
  // Only the outer double quotes are removed from the title; the single ones belong to it.
  write_text(project / "specs" / "active" / "42-login.md", "---\nid: 42\ntitle: \"'Login'\"\n---\n- [x] a\n");
  write_text(project / "specs" / "done" / "x.md", "no front matter");
  write_text(project / "specs" / "planned" / "x.md", "again");

  const json s = spec_status_all(p());
  EXPECT_EQ(s["ok"], true);
  // Counts the files found, so x is counted twice although it is listed once.
  EXPECT_EQ(s["legacy_items"], 3);
  // Native and legacy items come in one list; the map lets the checks below pick them by slug,
  // whatever their position.
  std::map<std::string, json> by_slug;
  for (const json& item : s["items"]) by_slug[item["slug"]] = item;
  // The full item, to fix the set of fields. Without a spec.md there is no heading to take a title
  // from, so the slug is used, and the acceptance counts are zero.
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
  // "real" is d-spec's title too, ignoring case and blanks: a native spec is listed all the same.
  EXPECT_EQ(by_slug["h-dup"]["title"], "real");
  const json legacy = by_slug["42-login"];
  EXPECT_EQ(legacy["title"], "'Login'");
  EXPECT_EQ(legacy["phase"], "implement");
  EXPECT_EQ(legacy["files"], json::array({"specs/active/42-login.md"}));
  EXPECT_EQ(legacy["legacy"], true);
  // The same x in planned and done: listed once, from planned.
  EXPECT_EQ(by_slug["x"]["legacy_status"], "planned");
  // Native folders in name order.
  EXPECT_EQ(s["items"][0]["slug"], "b-conv");

  // A missing project is reported inside the JSON with ok false; this call has no separate error
  // side.
  const json empty = spec_status_all((home / "empty-proj").string());
  EXPECT_EQ(empty, (json{{"error", "project path не существует"}, {"ok", false}}));
}

TEST(SpecLists, OneKeyRule) {
  // The function returns true when the item's key is new, and then remembers it. "my spec" is
  // already there, so the answer is false and the set stays as it was.
  SeenSpecKeys seen{"my spec"};
  EXPECT_FALSE(matches_title_or_slug(seen, json{{"title", " My Spec "}}));
  EXPECT_EQ(seen, (SeenSpecKeys{"my spec"}));
  // The key is the title, trimmed and lower-cased, Cyrillic included. If the title is blank or not
  // text, the slug is used, lower-cased but not trimmed, so " A " keeps its blanks. Anything else
  // gives an empty key.
  struct Case {
    json item;
    std::string key;
  } cases[] = {
      {json{{"title", ""}, {"slug", "My-Spec"}}, "my-spec"},
      {json{{"title", "  "}, {"slug", " A "}}, " a "},
      {json{{"title", 3}, {"slug", "ЁЖ"}}, "ёж"},
      {json{{"slug", 7}}, ""},
      {json::array({1}), ""},
      {json("text"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(spec_dedup_key(c.item), c.key) << c.item;
  SeenSpecKeys fresh;
  // The empty key is remembered like any other, so the second item without a title or slug is
  // already taken for a repeat.
  EXPECT_TRUE(matches_title_or_slug(fresh, json(1)));
  EXPECT_FALSE(matches_title_or_slug(fresh, json::array()));
}

TEST_F(Specs, NativeSpecsAreNeverHiddenAndLegacyOnesOnlyBehindAnEarlierKey) {
  // Two native specs whose titles give the same key, "login". Both must be listed, while the
  // legacy c.md with that title is hidden behind them.
  write_text(root / "a" / "spec.md", "# Login\n");
  write_text(root / "b" / "spec.md", "#  login \n");
  write_text(project / "specs" / "planned" / "c.md", "---\ntitle: LOGIN\n---\n");
  write_text(project / "specs" / "planned" / "d.md", "---\ntitle: Other\n---\n");
  write_text(project / "specs" / "done" / "d.md", "---\ntitle: Other\n---\n");
  const json s = spec_status_all(p());
  std::vector<std::string> listed;
  // Native items have no legacy_status, so they show with nothing before the slash. The done copy
  // of d is absent because the planned one came first.
  for (const json& item : s["items"]) listed.push_back(item.value("legacy_status", "") + "/" + item["slug"].get<std::string>());
  EXPECT_EQ(listed, (std::vector<std::string>{"/a", "/b", "planned/d"}));
  // All three legacy files are counted, although just one of them is listed.
  EXPECT_EQ(s["legacy_items"], 3);
  // spec_validate can reach both native specs of one title.
  EXPECT_EQ(spec_validate(p(), "b")["spec"]["slug"], "b");

  const json list = spec_list_json(p());
  // Here the total is the number of listed rows, a and b and d, not the number of files.
  EXPECT_EQ(list["total"], 3);
  EXPECT_EQ(list["items"][1]["slug"], "b");
}

TEST_F(Specs, LegacyFilesOfAFolderAreListedByName) {
  std::vector<std::string> names;
  // Names made so that creation order, hash order and name order all differ.
  for (int i = 0; i < 50; ++i) {
    // 37 and 50 have no common factor, so the first number takes each value from 0 to 49 once and
    // no name repeats: i = 1 gives 37-x1.md, i = 2 gives 24-x2.md.
    const std::string name = std::to_string((i * 37) % 50) + "-x" + std::to_string(i % 7) + ".md";
    // Each title differs, so the rule about repeated titles hides none of the files.
    write_text(project / "specs" / "active" / name, "---\ntitle: t" + std::to_string(i) + "\n---\n");
    names.push_back(name);
  }
  // Compared as text, not as numbers: 10-… comes before 2-….
  std::sort(names.begin(), names.end());
  std::vector<std::string> listed;
  const json s = spec_status_all(p());
  for (const json& item : s["items"]) listed.push_back(fs::path(item["path"].get<std::string>()).filename());
  EXPECT_EQ(listed, names);
}

TEST_F(Specs, MovesOfNativeAndLegacySpecs) {
  // An empty folder is enough for a spec to be found and moved; no spec file is needed.
  fs::create_directories(root / "my-spec");
  write_text(project / "specs" / "planned" / "12-login.md", "---\nid: 12\nstatus: planned\ntitle: Login\n---\nbody\n");
  write_text(project / "specs" / "planned" / "plain.md", "no block\r\nhere");
  // The id and the status are trimmed, and case is ignored. The result repeats the id as it was
  // given, "My-Spec", though the folder is my-spec. The status is checked first, so an empty id
  // with a wrong status gets the status error. Ids that could lead out of the folder are answered
  // as not found.
  struct Case {
    std::string id, status;
    json result;  // null: a failure with `error`
    std::string error;
  } cases[] = {
      {" My-Spec ", " Active ",
       json{{"ok", true}, {"phase", "implement"}, {"slug", "My-Spec"}, {"status", "active"}, {"system", "native"}}, ""},
      {"my-spec", "planned", json{{"ok", true}, {"phase", "spec"}, {"slug", "my-spec"}, {"status", "planned"}, {"system", "native"}}, ""},
      {"my-spec", "archived", nullptr, "to_status: planned|active|done"},
      {"", "archived", nullptr, "to_status: planned|active|done"},
      {"  ", "done", nullptr, "spec_move: нужен spec_id"},
      {"99", "done", nullptr, "spec_move: спека 99 не найдена"},
      {"..", "done", nullptr, "spec_move: спека .. не найдена"},
      {"a/b", "done", nullptr, "spec_move: спека a/b не найдена"},
      {"c:x", "done", nullptr, "spec_move: спека c:x не найдена"},
  };
  // The folder really exists, so the refusal of c:x in the table comes from its name and not from
  // a missing spec.
  fs::create_directories(root / "c:x");
  for (const auto& c : cases) {
    auto r = run_spec_move(p(), c.id, c.status);
    if (c.result.is_null()) {
      EXPECT_EQ(err(r), c.error) << c.id;
    } else {
      ASSERT_TRUE(r) << c.id << ": " << r.error();
      EXPECT_EQ(*r, c.result) << c.id;
    }
  }
  // The second row of the table was the last successful move, and the refused ones after it must
  // not change the file.
  EXPECT_EQ(read_text(root / "my-spec" / "status"), "planned\n");
  ASSERT_TRUE(run_spec_move(p(), "my-spec", "active"));
  EXPECT_EQ(read_text(root / "my-spec" / "status"), "active\n");
  const json after_move = spec_status_all(p());
  // The folder holds nothing but its status file, so the phase can only come from the move.
  for (const json& item : after_move["items"])
    if (item["slug"] == "my-spec") EXPECT_EQ(item["phase"], "implement");

  // Legacy: moved with its status line rewritten, the old file gone; a second move changes nothing.
  const fs::path done = project / "specs" / "done" / "12-login.md";
  // Found by the id in its front matter, not by the full file name.
  auto moved = run_spec_move(p(), "12", "done");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (json{{"from", "planned"}, {"id", "12"}, {"ok", true}, {"path", done.string()}, {"status", "done"},
                          {"system", "legacy"}}));
  // Rewriting the block joins the lines again without a line break at the end, so the one after
  // "body" is gone.
  EXPECT_EQ(read_text(done), "---\nid: 12\nstatus: done\ntitle: Login\n---\nbody");
  EXPECT_FALSE(fs::exists(project / "specs" / "planned" / "12-login.md"));
  // Kept to show that the second move does not write the file again with the same text.
  const auto stamp = fs::last_write_time(done);
  EXPECT_EQ(*run_spec_move(p(), "12", "done"),
            (json{{"id", "12"}, {"note", "already"}, {"ok", true}, {"status", "done"}, {"system", "legacy"}}));
  EXPECT_EQ(fs::last_write_time(done), stamp);

  // This file has no front matter, so it is found by its name. It gets a new block on top, and its
  // own text, including the \r\n, stays as it was.
  ASSERT_TRUE(run_spec_move(p(), "plain", "active"));
  EXPECT_EQ(read_text(project / "specs" / "active" / "plain.md"), "---\nstatus: active\n---\nno block\r\nhere");
  EXPECT_EQ(err(run_spec_move((home / "gone").string(), "x", "done")), "project path не существует");
}

TEST(SpecMoves, FrontMatterStatus) {
  // An indented status line is replaced by a plain one, and a missing one is added as the block's
  // first line. Files with a closed block come back with \n endings and no final line break. A
  // block that is not closed counts as ordinary text: a new block goes above it, and the text is
  // kept unchanged.
  struct Case {
    std::string text, out;
  } cases[] = {
      {"---\nid: 1\n  status: planned\n---\nbody\n", "---\nid: 1\nstatus: done\n---\nbody"},
      {"---\nid: 1\ntitle: t\n---\nbody", "---\nstatus: done\nid: 1\ntitle: t\n---\nbody"},
      {"---\r\nstatus: x\r\n---\r\nb\r\n", "---\nstatus: done\n---\nb"},
      {"---\nid: 1\n", "---\nstatus: done\n---\n---\nid: 1\n"},
      {"plain text\n", "---\nstatus: done\n---\nplain text\n"},
      {"", "---\nstatus: done\n---\n"},
      // Only lines inside the block change.
      {"---\nid: 1\n---\nstatus: keep\n", "---\nstatus: done\nid: 1\n---\nstatus: keep"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_front_matter_status(c.text, "done"), c.out) << c.text;
}

TEST_F(Specs, ValidationOfNativeAndLegacySpecs) {
  write_text(root / "one-box" / "spec.md", "# One\n- [ ] AC1\n");
  // The file exists but has no boxes, and that is reported in the same way as no tasks at all.
  write_text(root / "one-box" / "tasks.md", "no boxes");
  write_text(root / "no-box" / "spec.md", "# None\n");
  write_text(project / "src" / "a.rs", "fn a() {}\n");
  write_text(project / "specs" / "active" / "7-refs.md", "---\nid: 7\naoci_refs: a.rs;missing.rs\n---\n- [ ] x\n");
  std::string many;
  // 25 references with a comma after the last one, which must not add an empty reference.
  for (int i = 0; i < 25; ++i) many += "gone" + std::to_string(i) + ".rs,";
  write_text(project / "specs" / "planned" / "8-many.md", "---\nid: 8\naoci_refs: " + many + "\n---\n- [ ] x\n");

  const json one = spec_validate(p(), "one-box");
  EXPECT_EQ(one["errors"], json::array({"нет tasks"}));
  EXPECT_EQ(one["valid"], false);
  EXPECT_EQ(one["spec"]["slug"], "one-box");
  EXPECT_EQ(spec_validate(p(), "no-box")["errors"], json::array({"нет acceptance criteria", "нет tasks"}));

  // Without an index a reference is looked for on disk, from the project folder.
  const json before_index = spec_validate(p(), "7");
  // The missing tasks and both references: a.rs lies in src, and without an index only the project
  // folder itself is searched.
  EXPECT_EQ(before_index["errors"].size(), 3u);
  write_text(project / "a.rs", "fn top() {}\n");
  EXPECT_EQ(spec_validate(p(), "7")["errors"],
            json::array({"нет tasks", "aoci_ref отсутствует в индексе/на диске: missing.rs"}));
  // Removed again, so that only the index can account for a.rs in the next check.
  fs::remove(project / "a.rs");
  // With one, src/a.rs is listed by its tail; missing.rs neither there nor on disk.
  ASSERT_TRUE(index::build_index(project));
  EXPECT_EQ(spec_validate(p(), "7")["errors"],
            json::array({"нет tasks", "aoci_ref отсутствует в индексе/на диске: missing.rs"}));
  const json cut = spec_validate(p(), "8-many");
  // One error for the tasks and 25 for the references make 26, cut to 20. The first is the tasks
  // error, so gone0 is at position 1 and gone18 at position 19.
  EXPECT_EQ(cut["errors"].size(), 20u);
  EXPECT_EQ(cut["valid"], false);
  EXPECT_EQ(cut["errors"][19], "aoci_ref отсутствует в индексе/на диске: gone18.rs");

  // The last two are folders on the way to the specs. They must not match, which they would if
  // names were compared with the full path.
  struct Missing {
    std::string name;
  } missing[] = {{"nope"}, {""}, {"proj"}, {"specs"}};
  for (const auto& m : missing)
    EXPECT_EQ(spec_validate(p(), m.name), (json{{"error", "spec не найден: " + m.name}, {"valid", false}})) << m.name;
  // A name inside the file's place under specs/ finds it.
  EXPECT_EQ(spec_validate(p(), "active/7-")["spec"]["id"], "7");
}

TEST_F(Specs, CompactListForThePacks) {
  // 23 native specs, s100 to s122, and two legacy files make a total of 25, of which 20 are shown.
  for (int i = 0; i < 23; ++i) write_text(root / ("s" + std::to_string(100 + i)) / "tasks.md", "- [ ] t\n");
  write_text(project / "specs" / "planned" / "z.md", "no front matter");
  write_text(project / "specs" / "done" / "y.md", "---\nid: 5\ntitle: Y\n---\n");
  const json list = spec_list_json(p());
  EXPECT_EQ(list["total"], 25);
  EXPECT_EQ(list["shown"], 20);
  EXPECT_EQ(list["items"].size(), 20u);
  EXPECT_EQ(list["constitution"], false);
  // For a native spec the id repeats the slug and legacy is null, not false.
  EXPECT_EQ(list["items"][0], (json{{"acceptance", {{"done", 0}, {"total", 0}}}, {"converged", false}, {"id", "s100"},
                                    {"legacy", nullptr}, {"phase", "tasks"}, {"slug", "s100"}, {"status", "tasks"},
                                    {"tasks", {{"done", 0}, {"total", 1}}}, {"title", "s100"}}));
  // The legacy rows are past the cut: the whole list shows them.
  write_text(root / "s100" / "status", "done");
  // Leaves s100 alone, so that the two legacy rows fit within the limit.
  for (int i = 1; i < 23; ++i) fs::remove_all(root / ("s" + std::to_string(100 + i)));
  const json small = spec_list_json(p());
  ASSERT_EQ(small["items"].size(), 3u);
  // z.md has no front matter: its id is an empty text and its status null. It stands before y.md
  // because planned is read before done.
  EXPECT_EQ(small["items"][1]["id"], "");
  EXPECT_EQ(small["items"][1]["status"], nullptr);
  EXPECT_EQ(small["items"][1]["legacy"], true);
  // The id stays text, although the front matter has a bare number.
  EXPECT_EQ(small["items"][2]["id"], "5");

  const std::string gone = (home / "gone").string();
  // A missing project gives an empty list with ok true, where spec_status_all reports an error. A
  // caller can tell the two apart only by the null constitution.
  EXPECT_EQ(spec_list_json(gone), (json{{"constitution", nullptr}, {"items", json::array()}, {"ok", true},
                                        {"project", gone}, {"shown", 0}, {"total", 0}}));
}

TEST_F(Specs, LessonsLimitsAndMatching) {
  // 705 characters, cut to 600 when stored.
  auto first = lesson_add(p(), "t", "", "Rule " + std::string(700, 'r'));
  ASSERT_TRUE(first);
  EXPECT_EQ(core::utf8_length(first->rule), 600u);
  // Compared after trimming and cutting, ignoring case, so this is the same rule. It raises the
  // hits, and the wording stored first is kept.
  auto again = lesson_add(p(), "t", "", "  rule " + std::string(700, 'R') + " ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hits, 2u);
  EXPECT_EQ(again->rule, first->rule);
  // The tool name is compared exactly: with a blank at the end it is another tool, and the lesson
  // starts at one hit.
  auto other_tool = lesson_add(p(), "t ", "", "Rule " + std::string(700, 'r'));
  ASSERT_TRUE(other_tool);
  EXPECT_EQ(other_tool->hits, 1u);
  auto blank = lesson_add(p(), "t", "", "   ");
  ASSERT_TRUE(blank);
  // A blank rule is no failure; it returns an empty lesson and stores nothing, so the list still
  // holds two.
  EXPECT_EQ(*blank, agent::Lesson{});
  EXPECT_EQ(agent::load_lessons(p()).size(), 2u);

  // A list of 130 written by another writer is trimmed to the newest 120 by the next new lesson;
  // a bump keeps them all.
  std::vector<agent::Lesson> many;
  // Each rule has its own text and one hit, in order of age, so the ids show which ones the
  // trimming removes.
  for (int i = 0; i < 130; ++i) many.push_back({"id" + std::to_string(i), "x", "", "r" + std::to_string(i), 1});
  ASSERT_TRUE(agent::save_lessons(p(), many));
  // r5 is already in the list, so only its hits change and the length stays at 130.
  ASSERT_TRUE(lesson_add(p(), "x", "", "r5"));
  EXPECT_EQ(agent::load_lessons(p()).size(), 130u);
  ASSERT_TRUE(lesson_add(p(), "x", "", "new"));
  auto kept = agent::load_lessons(p());
  ASSERT_EQ(kept.size(), 120u);
  // The new lesson makes 131, and the oldest 11, id0 to id10, are dropped to reach 120.
  EXPECT_EQ(kept.front().id, "id11");
  EXPECT_EQ(kept.back().rule, "new");

  // A damaged file lists as empty and is replaced by the next lesson, kept once as .bad first.
  const std::string bad = agent::lessons_path(p()).string() + ".bad";
  // Listing only reads and shows nothing; the copy is made when the next lesson has to write over
  // this text.
  write_text(agent::lessons_path(p()), "{not json");
  EXPECT_EQ(lesson_list(p())["lessons"], json::array());
  ASSERT_TRUE(lesson_add(p(), "x", "", "fresh"));
  // Blanks around the project path are ignored, so this reads the same file that the line above
  // wrote.
  EXPECT_EQ(lesson_list("  " + p() + "  ")["lessons"].size(), 1u);
  EXPECT_EQ(read_text(bad), "{not json");
  // The file is sound by now, so this save must not replace the kept copy with good content.
  ASSERT_TRUE(lesson_add(p(), "x", "", "later"));
  EXPECT_EQ(read_text(bad), "{not json");
}

}  // namespace
}  // namespace qyx::workflow
