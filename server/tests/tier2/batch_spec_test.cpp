// Batch specs, where their text comes from, the run log, and the literal replacement across a
// glob, through the tier-2 dispatch over the scripted hub.
#include <gtest/gtest.h>

#include "server/tests/tier2/batch_fixture.hpp"
#include "tier2/batch_spec.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;
using qyx::testing::Batch;
using qyx::testing::write_text;

// Checks the spec rules and path joining by direct calls, then the same logic through value(),
// which sends file jobs to a scripted hub working on a temporary folder. The tool tests share the
// fixture's folder, project path and hub: a test writes files, calls the tool, then compares the
// JSON, the files on disk and the recorded jobs. Failures are expected back as JSON values.
// set_no_client() comes at the end of a test because no later call there could reach the files.
TEST(BatchSpecCheck, RulesOfTheSpecTable) {
  const std::string tpl = "changesetTemplate: {title: t, body: b, branch: br, commit: c}\n";
  struct Case {
    std::string yaml;
    json steps;
    json errors;
  };
  // Errors are compared as ordered lists: name, description, steps, then the template fields. In
  // the first case the bare string and the entry without run are reported by zero-based index, and
  // the returned steps keep just "a". An empty run string passes, because there a string is all
  // that is asked for, while a blank name or description is refused.
  const std::vector<Case> cases = {
      {"name: n\ndescription: d\nsteps: [{run: a}, \"x\", {cmd: y}]\n" + tpl, {"a"},
       {"steps[1].run обязателен", "steps[2].run обязателен"}},
      {"name: n\ndescription: d\nsteps: [{run: a}]\n", {"a"},
       {"changesetTemplate.title обязателен", "changesetTemplate.body обязателен", "changesetTemplate.branch обязателен",
        "changesetTemplate.commit обязателен"}},
      {"name: \"   \"\ndescription: d\nsteps: [{run: a}]\n" + tpl, {"a"}, {"name обязателен"}},
      {"name: n\ndescription: \" \"\nsteps: []\n" + tpl, json::array(),
       {"description обязателен", "steps обязателен и не пуст"}},
      {"name: n\ndescription: d\n" + tpl, json::array(), {"steps обязателен и не пуст"}},
      {"name: n\ndescription: d\nsteps: [{run: \"\"}]\n" + tpl, {""}, json::array()},
      // The core schema reads these plain scalars as numbers, booleans or null; quoted or tagged
      // they are strings.
      {"name: 12\ndescription: d\nsteps: [{run: a}]\nchangesetTemplate: {title: 1.5e3, body: true, branch: ~, commit: c}\n",
       {"a"},
       {"name обязателен", "changesetTemplate.title обязателен", "changesetTemplate.body обязателен",
        "changesetTemplate.branch обязателен"}},
      {"name: \"12\"\ndescription: !!str 7\nsteps: [{run: a}]\nchangesetTemplate: {title: '0x1F', body: b, branch: br, commit: 12abc}\n",
       {"a"}, json::array()},
  };
  for (const auto& c : cases) {
    auto r = batch_spec_check(c.yaml);
    // Broken rules still give a value with an errors list. The error side of the result is kept
    // for text that is not a YAML mapping.
    ASSERT_TRUE(r) << c.yaml;
    EXPECT_EQ((*r)["errors"], c.errors) << c.yaml;
    EXPECT_EQ((*r)["steps"], c.steps) << c.yaml;
    EXPECT_EQ((*r)["ok"], c.errors.empty()) << c.yaml;
    EXPECT_EQ((*r)["version"], "5.1");
  }
  // A template of the wrong shape, here a list, counts as missing.
  auto missing = batch_spec_check("name: n\ndescription: d\nsteps: [{run: a}]\nchangesetTemplate: [1]\n");
  EXPECT_EQ((*missing)["changeset"], "missing");
  auto blanks = batch_spec_check("name: \"   \"\n");
  // A blank name fails the check but is still returned untrimmed, while an absent description
  // comes back as an empty string.
  EXPECT_EQ((*blanks)["name"], "   ");
  EXPECT_EQ((*blanks)["description"], "");

  EXPECT_EQ(batch_spec_check("- a\n").error(), "spec должен быть YAML mapping");
  EXPECT_EQ(batch_spec_check("").error(), "spec должен быть YAML mapping");
  // Just the prefix is pinned; the text after it describes the syntax error.
  EXPECT_TRUE(batch_spec_check("a: [1, 2\n").error().starts_with("YAML: ")) << batch_spec_check("a: [1, 2\n").error();
}

TEST(BatchSpecPaths, AbsoluteOnEitherSide) {
  for (const char* p : {"/abs/b.yaml", "C:\\x", "C:/x", "\\\\srv\\share\\x"}) EXPECT_TRUE(is_absolute_path(p)) << p;
  // A drive letter without a slash is relative to that drive's current folder, so "C:x" does not
  // count as absolute.
  for (const char* p : {"C:x", "x/y", "./x", ""}) EXPECT_FALSE(is_absolute_path(p)) << p;
  // One separator at the end of the base and any leading "./" are dropped, so the join yields
  // neither a double slash nor a dot segment. An absolute path ignores the base, and an empty base
  // adds nothing.
  EXPECT_EQ(path_under("/p/", "./x/y.yaml"), "/p/x/y.yaml");
  EXPECT_EQ(path_under("/p\\", "././x"), "/p/x");
  EXPECT_EQ(path_under("/p", "/abs/b.yaml"), "/abs/b.yaml");
  EXPECT_EQ(path_under("", "x"), "x");
}

TEST_F(Batch, SpecValidateFindsItsTextAndReportsFailuresAsValues) {
  // An inline spec wins over the path, and an indented first line is parsed as written.
  const std::string indented = "  name: n\n  description: d\n  steps: [{run: a}]\n  changesetTemplate: {title: t, body: b, "
                               "branch: br, commit: c}\n";
  json r = value("batch_spec_validate", {{"spec", indented}, {"path", "nowhere.yaml"}});
  EXPECT_EQ(r["ok"], true) << r;
  // No file job at all: with inline text the path is not even looked at.
  EXPECT_EQ(hub->count("local_fs"), 0u);

  // The trailing slash is deliberate, since the recorded job path below must hold a single one.
  ctx.project_path = dir.path().string() + "/";
  write_text(dir / "x/y.yaml", "- a\n");
  EXPECT_EQ(value("batch_spec_validate", {{"path", "./x/y.yaml"}}),
            (json{{"error", "spec должен быть YAML mapping"}, {"ok", false}}));
  EXPECT_EQ(hub->jobs().back().args["path"], (dir / "x/y.yaml").string());
  write_text(dir / "abs.yaml", "a: [1\n");
  EXPECT_TRUE(value("batch_spec_validate", {{"path", (dir / "abs.yaml").string()}})["error"].get<std::string>().starts_with(
      "YAML: "));
  EXPECT_EQ(hub->jobs().back().args["path"], (dir / "abs.yaml").string());

  // Blank inline text and no .qyx/batch.yaml; then no client at all.
  const json empty{{"error", "batch_spec_validate: пустой spec"}, {"ok", false}};
  // Whitespace alone counts as no inline text, so the default file is tried next, and its absence
  // ends in the same error as an empty spec.
  EXPECT_EQ(value("batch_spec_validate", {{"spec", "  \n "}}), empty);
  EXPECT_EQ(hub->jobs().back().args["path"], dir.path().string() + "/.qyx/batch.yaml");
  // The default file now exists and is valid, so the error that follows comes from the missing
  // client alone.
  write_text(dir / ".qyx/batch.yaml", indented);
  hub->set_no_client(true);
  EXPECT_EQ(value("batch_spec_validate", json::object()), empty);
}

TEST_F(Batch, RunsComeNewestFirstWithinTheLimit) {
  const std::string repo = dir.path().string();
  const json none{{"count", 0}, {"ok", true}, {"repo", repo}, {"runs", json::array()}};
  // The repo falls back to the project path, and a log that does not exist is an empty list rather
  // than an error.
  EXPECT_EQ(value("batch_runs", json::object()), none);
  json log = json::array();
  for (int i = 0; i < 120; ++i) log.push_back({{"name", "r" + std::to_string(i)}});
  write_text(dir / ".qyx/batch_runs.json", log.dump());
  struct Case {
    json limit;
    std::size_t count;
  };
  // Whole numbers from zero up are clamped to 1..100, so 0 gives 1 and 1000 gives 100. A string or
  // a negative number falls back to 20.
  for (const Case& c : {Case{0, 1}, Case{1000, 100}, Case{"5", 20}, Case{3, 3}, Case{-2, 20}}) {
    json r = value("batch_runs", {{"repo", repo + "/"}, {"limit", c.limit}});
    EXPECT_EQ(r["count"], c.count) << c.limit;
    EXPECT_EQ(r["runs"].size(), c.count);
    // New entries are at the end of the log, so the last one, r119, must come first.
    EXPECT_EQ(r["runs"][0]["name"], "r119");
    // The repo is returned exactly as passed, slash included, though the log path is built from
    // it.
    EXPECT_EQ(r["repo"], repo + "/");
  }
  // A damaged log reads as no runs, still with ok true.
  write_text(dir / ".qyx/batch_runs.json", "{not json");
  EXPECT_EQ(value("batch_runs", json::object()), none);
  hub->set_no_client(true);
  EXPECT_EQ(value("batch_runs", json::object()), none);
}

TEST_F(Batch, ReplaceCountsLinesPerWrittenFileAndStopsAtTwoHundred) {
  write_text(dir / "a.txt", "a\nb\na");
  // Pattern and replacement are both trimmed: untrimmed, " b " would match nothing in this file
  // and the new text would bring an extra line break.
  json r = value("batch_replace", {{"pattern", " b "}, {"replacement", " c\n"}, {"glob", "a.txt"}});
  EXPECT_EQ(r, (json{{"changed", 1}, {"edits", {{{"added", 1}, {"path", (dir / "a.txt").string()}, {"removed", 1}}}}}));
  EXPECT_EQ(qyx::testing::read_text(dir / "a.txt"), "a\nc\na");
  r = value("batch_replace", {{"pattern", "a"}, {"replacement", "c"}, {"glob", "*.txt"}});
  // The file is now a, c, a. Counts are per line, so the two matching lines give two added and two
  // removed.
  EXPECT_EQ(r["edits"][0]["added"], 2);
  EXPECT_EQ(r["edits"][0]["removed"], 2);
  r = value("batch_replace", {{"pattern", "c"}, {"replacement", "c"}, {"glob", "*.txt"}});
  // Replacing c with itself alters no line, yet the file was written and therefore counts as
  // changed.
  EXPECT_EQ(r["edits"][0]["added"], 0);
  EXPECT_EQ(r["changed"], 1);

  // Literal braces, an empty replacement, and an absolute entry outside the base folder.
  write_text(dir / "sub/b.txt", "x{x}y{x}");
  // Without a glob the default one still finds the file. Treated as a regular expression, the
  // braces would not match this way.
  r = value("batch_replace", {{"pattern", "{x}"}, {"path", (dir / "sub").string()}});
  EXPECT_EQ(r["changed"], 1);
  EXPECT_EQ(qyx::testing::read_text(dir / "sub/b.txt"), "xy");

  // Numbers from 1000 keep the names equally long, so name order equals number order. The first
  // 200 are f1000 to f1199, and f1200 is the first file left alone.
  for (int i = 0; i < 250; ++i) write_text(dir / "many" / ("f" + std::to_string(1000 + i)), "old");
  r = value("batch_replace", {{"pattern", "old"}, {"replacement", "new"}, {"root", (dir / "many").string()}});
  EXPECT_EQ(r["changed"], 200);
  EXPECT_EQ(qyx::testing::read_text(dir / "many/f1199"), "new");
  EXPECT_EQ(qyx::testing::read_text(dir / "many/f1200"), "old");

  const std::size_t before = hub->jobs().size();
  EXPECT_EQ(value("batch_replace", {{"pattern", "  "}}),
            (json{{"changed", 0}, {"edits", json::array()}, {"error", "batch_replace: нужен pattern"}}));
  // The blank pattern is refused before any job is sent.
  EXPECT_EQ(hub->jobs().size(), before);
  hub->set_no_client(true);
  // A missing client gives an empty result with no error key, unlike the blank pattern above.
  EXPECT_EQ(value("batch_replace", {{"pattern", "x"}}), (json{{"changed", 0}, {"edits", json::array()}}));
}

TEST_F(Batch, ReplaceSkipsRefusedWritesAndEntriesOutsideTheBase) {
  const std::string outside = (dir / "outside.txt").string();
  write_text(dir / "outside.txt", "p");
  write_text(dir / "in/keep.txt", "p");
  hub->respond("local_fs", [&](const json& a) -> std::expected<json, std::string> {
    // One absolute entry outside the base, one relative entry and one without a path, which must
    // be skipped.
    if (a["action"] == "glob") return json{{"entries", {{{"path", outside}}, {{"path", "keep.txt"}}, {{"nopath", 1}}}}};
    // Just the write is refused; a read of the same file falls through to the disk.
    if (a["action"] == "write" && a["path"] == outside) return json{{"error", "denied"}};
    return qyx::testing::disk_fs(a);
  });
  json r = value("batch_replace", {{"pattern", "p"}, {"replacement", "q"}, {"path", (dir / "in").string()}});
  EXPECT_EQ(r["changed"], 1);
  // The relative entry is joined to the base folder before it is read, written and reported.
  EXPECT_EQ(r["edits"][0]["path"], (dir / "in/keep.txt").string());
  // Exactly one read shows that the outside file was tried, so the refused write is what keeps it
  // out of the edits.
  std::size_t reads_outside = 0;
  for (const auto& j : hub->jobs()) reads_outside += j.args.value("path", "") == outside && j.args["action"] == "read";
  EXPECT_EQ(reads_outside, 1u);
}

}  // namespace
}  // namespace qyx::tier2
