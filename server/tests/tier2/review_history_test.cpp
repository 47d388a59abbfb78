// The git dispatcher's review, history, test-run and report tools: the change brief and the
// verdict on real repositories with the code index, the lines the history and test tools send,
// real failing cargo and pytest runs, the session report and the self-assessment answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "llm/session_stats.hpp"
#include "server/tests/tier2/t2_fixture.hpp"
#include "tier2/index_ops.hpp"
#include "tier2/report_tools.hpp"
#include "tier2/review_tools.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qyx::testing::ScopedEnv;
using qyx::testing::ScriptedHub;
using qyx::testing::write_text;
using Review = tier2::testing::T2Fixture;

std::vector<std::string> paths_of(const json& brief) {
  std::vector<std::string> out;
  for (const auto& f : brief["files"]) out.push_back(f["path"]);
  return out;
}

TEST(ReviewKinds, PathRules) {
  struct Case {
    const char *path, *kind;
  } cases[] = {
      {"src/auth/test_login.rs", "test"}, {"api/spec_helper.ts", "test"}, {"docs/auth.md", "security"},
      {"db/Schema.SQL", "migration"},     {"db/migrate/1.rb", "migration"}, {"app/Permissions.py", "security"},
      {"package-lock.json", "generated"}, {"notes/lock.md", "docs"},       {"README.md", "docs"},
      {"out/GENERATED.rs", "generated"},  {"lib/main.rs", "code"},         {"ПРОВЕРКА/TEST.txt", "test"},
  };
  // Several rows match more than one rule and so fix the order: "test" beats "security" in
  // src/auth/test_login.rs, and "security" beats "docs" in docs/auth.md. Case is ignored, but
  // "lock" in a name is not enough to make notes/lock.md generated.
  for (const auto& c : cases) EXPECT_EQ(change_kind(c.path), c.kind) << c.path;
}

// Builds numstat text: added, deleted and path, split by tabs. Code files count +1 -2 and test
// files +3 -0, so totals are easy to work out.
std::string numstat_of(int code, int tests, const std::string& extra = {}) {
  std::string out;
  for (int i = 0; i < code; ++i) out += "1\t2\tsrc/f" + std::to_string(i) + ".rs\n";
  for (int i = 0; i < tests; ++i) out += "3\t0\ttests/t" + std::to_string(i) + ".rs\n";
  return out + extra;
}

TEST(ReviewBrief, RiskNotesAndCuts) {
  json wide = change_brief(numstat_of(25, 1), "", "", "r");
  // 25 code files and one test make 26, which is too wide; the 24 + 1 case below makes 25 and
  // stays low. So the limit lies between them.
  EXPECT_EQ(wide["risk"], "high");
  EXPECT_EQ(wide["notes"], json::array({"очень широкий diff"}));
  // The file list is cut to 20, but the summary still counts all 26: 25 + 3 = 28 lines added and
  // 25 * 2 = 50 deleted.
  EXPECT_EQ(wide["files"].size(), 20u);
  EXPECT_EQ(wide["summary"], (json{{"add", 28}, {"del", 50}, {"files", 26}, {"tests", 1}}));
  json narrow = change_brief(numstat_of(24, 1), "", "", "r");
  EXPECT_EQ(narrow["risk"], "low");
  EXPECT_EQ(narrow["notes"], json::array());

  json untested = change_brief(numstat_of(2, 0), "", "", "r");
  // Two code files without a test are enough for medium risk, even in a small change.
  EXPECT_EQ(untested["risk"], "medium");
  EXPECT_EQ(untested["notes"], json::array({"код изменён без тестов"}));
  // auth.rs counts as security and 1.sql as migration, which gives the 2 in the note. Sensitive
  // files raise the risk to high however small the change is.
  json risky = change_brief(numstat_of(1, 0, "1\t1\tsrc/auth.rs\n4\t0\tdb/1.sql\n"), "", "", "r");
  EXPECT_EQ(risky["risk"], "high");
  EXPECT_EQ(risky["notes"], json::array({"код изменён без тестов", "затронуты security/migration файлы: 2"}));

  // Untracked files come after the numstat entries, count in `files` only, and add no risk.
  json fresh = change_brief("", "?? new.rs\n M x.rs\n??\n?? b c.txt \n", "", "r");
  EXPECT_EQ(fresh["risk"], "low");
  EXPECT_EQ(fresh["notes"], json::array());
  EXPECT_EQ(fresh["files"], (json{{{"add", 0}, {"del", 0}, {"kind", "untracked"}, {"path", "new.rs"}},
                                  {{"add", 0}, {"del", 0}, {"kind", "untracked"}, {"path", "b c.txt"}}}));
  EXPECT_EQ(fresh["summary"]["files"], 2);

  // Binary files, "+" counts and short lines.
  json odd = change_brief("-\t-\timg.png\n+4\tx\ta.rs\nonly\ttwo\n", "", "", "r");
  // The dashes git prints for a binary file and the unreadable "x" count as 0, "+4" reads as 4,
  // and a line with fewer than three fields is dropped.
  EXPECT_EQ(odd["files"], (json{{{"add", 0}, {"del", 0}, {"kind", "code"}, {"path", "img.png"}},
                                {{"add", 4}, {"del", 0}, {"kind", "code"}, {"path", "a.rs"}}}));

  std::string stat;
  for (int i = 0; i < 2000; ++i) stat += "ж";
  // Doubling makes 4000 letters, well over the limit of 2500. Cutting by bytes would give a
  // different size.
  stat += stat;
  const std::string cut = change_brief("", "", stat, "r")["stat"];
  EXPECT_EQ(cut.size(), 2500u * 2);  // 2500 characters of two bytes each
}

TEST_F(Review, BriefOnARealRepository) {
  git_repo({{"lib/main.rs", "fn main() {}\n"}, {"README.md", "# x\n"}});
  // One line is replaced by two, which numstat reports as 2 added and 1 deleted.
  write_text(project / "lib" / "main.rs", "fn main() { run(); }\nfn run() {}\n");
  // The explicit length matters: built from the literal alone, the string would end at the leading
  // zero byte. That byte also makes git treat the file as binary.
  write_text(project / "logo.bin", std::string("\0\1\2\3", 4));
  write_text(project / "tests" / "login_test.rs", "#[test] fn t() {}\n");
  commit("second");
  hub->run_commands(true);

  json r = value("cross_check_brief");
  // With no arguments the last commit is the range.
  EXPECT_EQ(r["range"], "HEAD~1..HEAD");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["files"], (json{{{"add", 2}, {"del", 1}, {"kind", "code"}, {"path", "lib/main.rs"}},
                              {{"add", 0}, {"del", 0}, {"kind", "code"}, {"path", "logo.bin"}},
                              {{"add", 1}, {"del", 0}, {"kind", "test"}, {"path", "tests/login_test.rs"}}}))
      << r.dump();
  EXPECT_EQ(r["risk"], "low");
  EXPECT_NE(r["stat"].get<std::string>().find("3 files changed"), std::string::npos) << r["stat"];
  // The order is fixed: counts first, then untracked files, then the readable summary. The job
  // checks below index by it.
  EXPECT_EQ(lines(), (std::vector<std::string>{"git diff --numstat 'HEAD~1..HEAD'", "git status --porcelain",
                                               "git diff --stat 'HEAD~1..HEAD'"}));
  const auto jobs = hub->jobs();
  EXPECT_EQ(jobs[0].args["timeout_ms"], 60000);
  EXPECT_EQ(jobs[1].args["timeout_ms"], 30000);
  EXPECT_EQ(jobs[2].args["timeout_ms"], 30000);
  EXPECT_EQ(jobs[0].args["cwd"], project.string());

  // An empty last commit and edits in the work tree: the plain diff gives the entries.
  commit("empty");
  write_text(project / "README.md", "# x\nmore\n");
  write_text(project / "untracked.py", "x = 1\n");
  r = value("cross_check_brief", {{"to", "ignored"}});
  // The committed range is empty here, so the tool turns to the uncommitted edits. A "to" without
  // a "from" has no effect.
  EXPECT_EQ(paths_of(r), (std::vector<std::string>{"README.md", "untracked.py"}));
  EXPECT_EQ(r["files"][0]["add"], 1);
  EXPECT_EQ(r["files"][1]["kind"], "untracked");
  EXPECT_EQ(lines()[4], "git diff --numstat");

  // A revision holding a quote reaches git as one argument, unchanged.
  ASSERT_EQ(sh(project, "git tag \"a'b\" HEAD~2"), 0);
  // README.md is absent since its edit is not committed and a range compares commits. The
  // untracked file comes from git status, whatever the range is.
  const std::vector<std::string> since_first{"lib/main.rs", "logo.bin", "tests/login_test.rs", "untracked.py"};
  r = value("cross_check_brief", {{"from", "a'b"}});
  EXPECT_EQ(r["range"], "a'b..HEAD");
  EXPECT_EQ(paths_of(r), since_first);
  const auto all = lines();
  // The range diff is not empty this time, so the call sends three lines and the counts are the
  // third from the end. The quote is written by closing the quoted text, adding an escaped quote
  // and opening it again.
  EXPECT_EQ(all[all.size() - 3], "git diff --numstat 'a'\\''b..HEAD'");
  r = value("cross_check_brief", {{"from", "a'b"}, {"to", "HEAD~1"}});
  EXPECT_EQ(r["range"], "a'b..HEAD~1");
  // HEAD~1 leaves out just the empty commit, so the files are the same as before.
  EXPECT_EQ(paths_of(r), since_first);
}

TEST_F(Review, OnlyUntrackedFilesAreLowRisk) {
  git_repo({{"a.txt", "a\n"}});
  write_text(project / "new.rs", "fn x() {}\n");
  hub->run_commands(true);
  json r = value("cross_check_brief");
  // The name new.rs looks like code, but its kind is "untracked", so the note about code without
  // tests does not apply.
  EXPECT_EQ(r["risk"], "low");
  EXPECT_EQ(r["notes"], json::array());
  EXPECT_EQ(paths_of(r), std::vector<std::string>{"new.rs"});
}

TEST_F(Review, OptionLikeRevisionsRunNoGit) {
  // Git would read a revision with a leading dash as an option, and --output would even write a
  // file. The last row starts with a space, so the check has to look past leading blanks.
  struct Case {
    const char* tool;
    json args;
  } cases[] = {
      {"cross_check_brief", {{"from", "--output=/tmp/x"}}},
      {"cross_check_brief", {{"from", "a"}, {"to", "-p"}}},
      {"git_diff_search", {{"query", "x"}, {"rev", "--output=/tmp/x"}}},
      {"debug_bisect", {{"good", "-x"}, {"bad", "HEAD"}}},
      {"debug_bisect", {{"good", "a"}, {"bad", " --all"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value(c.tool, c.args), (json{{"error", std::string(c.tool) + ": недопустимая ревизия"}})) << c.args;
  // The refusal comes before any command is sent.
  EXPECT_TRUE(hub->jobs().empty());
  // A pattern after -G stays a pattern.
  value("git_diff_search", {{"query", "-x"}});
  // Git takes the word after -G as its value, so a dash there cannot start an option and the query
  // needs no such check.
  EXPECT_EQ(lines().back(), "git diff -G '-x' ''");
}

TEST_F(Review, VerdictAndPrecheck) {
  git_repo({{"a.py", "x = 1\n"}});
  hub->run_commands(true);
  // The type check is answered by the script while the git commands run for real.
  hub->answer("local_check_project", json{{"engine", "pyright"}, {"errors", 0}, {"ok", true}});
  json r = value("cross_check_verdict");
  // With no changed files a clean check gets its own verdict, so it cannot be mistaken for a
  // reviewed change.
  EXPECT_EQ(r, (json{{"changed_files", 0},
                     {"check", {{"engine", "pyright"}, {"errors", 0}, {"ok", true}}},
                     {"engine", "pyright"},
                     {"impacted", json::array()},
                     {"ok", true},
                     {"type_errors", 0},
                     {"verdict", "pass_no_changes"}}));
  EXPECT_EQ(hub->jobs()[0].kind, "local_check_project");
  EXPECT_EQ(hub->jobs()[0].args, (json{{"path", project.string()}}));
  // Changed files are gathered from two commands because git diff does not list untracked ones.
  EXPECT_EQ(lines(), (std::vector<std::string>{"git status --porcelain", "git diff --name-only"}));

  write_text(project / "a.py", "x = 2\n");
  write_text(project / "b.py", "y = 2\n");
  r = value("cross_check_verdict");
  EXPECT_EQ(r["verdict"], "pass");
  // a.py comes from the diff and the untracked b.py from the status, and a.py, which both report,
  // counts once.
  EXPECT_EQ(r["changed_files"], 2);

  hub->answer("local_check_project", json{{"engine", "pyright"}, {"errors", 2.5}});
  // An error count that is not a whole number becomes 1, so an unusable answer cannot read as zero
  // errors.
  EXPECT_EQ(value("cross_check_verdict")["type_errors"], 1);
  struct Case {
    json answer, precheck;
  } cases[] = {
      {{{"errors", 0}}, {{"ok", true}, {"type_errors", 0}}},
      {{{"errors", 3}}, {{"ok", false}, {"type_errors", 3}}},
      {{{"errors", "0"}}, {{"ok", false}, {"type_errors", "0"}}},
      {{{"engine", "x"}}, {{"ok", false}, {"type_errors", nullptr}}},
  };
  // precheck hands the errors value on as it came, even a string or null, where the verdict would
  // turn it into 1. Just the number 0 is ok, so the string "0" fails.
  for (const auto& c : cases) {
    hub->answer("local_check_project", c.answer);
    EXPECT_EQ(value("precheck"), c.precheck) << c.answer;
  }

  // Without a client the check holds an error and no count. The verdict takes that as one error
  // and fails.
  hub->set_no_client(true);
  r = value("cross_check_verdict");
  EXPECT_EQ(r["check"], (json{{"error", ScriptedHub::kNoClient}}));
  EXPECT_EQ(r["type_errors"], 1);
  EXPECT_EQ(r["verdict"], "fail");
  EXPECT_EQ(r["engine"], nullptr);
  EXPECT_EQ(value("precheck"), (json{{"ok", false}, {"type_errors", nullptr}}));
}

TEST_F(Review, ImpactedFromTheCodeIndex) {
  // Five modules with eleven importers each, and a module imported by the changed util.
  std::vector<std::pair<std::string, std::string>> files{{"app/__init__.py", ""},
                                                         {"app/util.py", "def helper():\n    pass\n"},
                                                         {"app/main.py", "import app.util\n"},
                                                         {"app/cli.py", "import app.util\nimport app.main\n"}};
  // The importers are named d<module>_<number>, which lets the last check tell from a path which
  // module brought it in. Eleven is one more than the ten allowed per changed file.
  for (int m = 0; m < 5; ++m) {
    const std::string mod = "m" + std::to_string(m);
    files.emplace_back("app/" + mod + ".py", "def f" + mod + "():\n    pass\n");
    for (int j = 0; j < 11; ++j)
      files.emplace_back("app/d" + std::to_string(m) + "_" + std::to_string(j) + ".py", "import app." + mod + "\n");
  }
  git_repo(files);
  // The index is built before the edits below and not rebuilt, so the imports it knows are those
  // of the committed files.
  ASSERT_TRUE(index_ops().build_index(project.string(), false));
  hub->run_commands(true);
  hub->answer("local_check_project", json{{"errors", 0}});

  write_text(project / "app" / "util.py", "def helper():\n    return 1\n");
  write_text(project / "app" / "main.py", "import app.util\nx = 1\n");
  json r = value("cross_check_verdict");
  // main.py depends on util but changed itself; cli.py comes once though it depends on both.
  EXPECT_EQ(r["impacted"], json::array({"app/cli.py"})) << r.dump();

  // util.py and main.py are still changed from the step above, which makes seven changed files in
  // all.
  for (int m = 0; m < 5; ++m) write_text(project / "app" / ("m" + std::to_string(m) + ".py"), "x = 1\n");
  r = value("cross_check_verdict");
  // Five modules could give 5 * 10 = 50 importers, so the total cap of 40 is what ends the list.
  ASSERT_EQ(r["impacted"].size(), 40u) << r.dump();
  // The first four modules give ten importers each; the cap leaves nothing for the rest.
  std::set<std::string> seen;
  std::map<char, int> per_module;
  for (const auto& p : r["impacted"]) {
    const std::string s = p;
    EXPECT_TRUE(seen.insert(s).second) << s;
    // cli.py no longer appears: main.py and util.py sort after the m files, and the list is full
    // before their turn.
    ASSERT_TRUE(s.starts_with("app/d")) << s;
    // In "app/d0_3.py" the character at index 5 is the module digit.
    ++per_module[s[5]];
  }
  EXPECT_EQ(per_module, (std::map<char, int>{{'0', 10}, {'1', 10}, {'2', 10}, {'3', 10}}));
}

TEST_F(Review, HistoryLines) {
  hub->answer("local_exec", json{{"code", 0}, {"ok", true}, {"stdout", "abc first\n"}});
  // A limit is used when it is a whole number from zero up, so 0 stays 0, while -2, 2.5 and the
  // string "5" fall back to 3. run_tests_for sends the whole suite whatever path it gets.
  struct Case {
    const char* tool;
    json args;
    std::string line;
    int timeout;
  } cases[] = {
      {"git_log_diff", {{"limit", 0}}, "git log -p -n 0", 120000},
      {"git_log_diff", {{"limit", -2}}, "git log -p -n 3", 120000},
      {"git_log_diff", {{"limit", 2.5}}, "git log -p -n 3", 120000},
      {"git_log_diff", {{"limit", "5"}}, "git log -p -n 3", 120000},
      {"git_log_diff", {{"limit", 12}, {"path", "src/main.rs"}}, "git log -p -n 12 -- 'src/main.rs'", 120000},
      {"git_log_diff", {{"path", "it's.txt"}}, "git log -p -n 3 -- 'it'\\''s.txt'", 120000},
      {"git_diff_search", {{"query", "foo"}}, "git diff -G 'foo' ''", 60000},
      {"git_diff_search", {{"query", "a b"}, {"rev", "HEAD~2"}}, "git diff -G 'a b' 'HEAD~2'", 60000},
      {"debug_bisect", {{"good", "v1"}, {"bad", "HEAD"}}, "git log --oneline 'v1'..'HEAD'", 30000},
      {"run_tests_for", {{"path", "x"}}, "python3 -m pytest -q", 600000},
      {"run_affected_tests", json::object(), "python3 -m pytest -q", 600000},
  };
  for (const auto& c : cases) {
    json r = value(c.tool, c.args);
    const auto job = hub->jobs().back();
    // The arguments are compared as a whole, so an extra or missing key fails the test too.
    EXPECT_EQ(job.args, (json{{"cmd", c.line}, {"cwd", project.string()}, {"kind", "bash"}, {"timeout_ms", c.timeout}}))
        << c.tool << " " << c.args;
    // debug_bisect does not run a bisect: it lists the commits between the two revisions and adds
    // a hint. The other tools return the hub's answer unchanged.
    if (std::string(c.tool) == "debug_bisect")
      EXPECT_EQ(r, (json{{"commits", "abc first\n"}, {"hint", "git bisect start; git bisect bad; git bisect good <rev>"}}));
    else
      EXPECT_EQ(r, (json{{"code", 0}, {"ok", true}, {"stdout", "abc first\n"}})) << c.tool;
  }
  // Through the executor a numeric text is a number.
  auto r = call("git_log_diff", {{"limit", "5"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lines().back(), "git log -p -n 5");

  write_text(project / "package.json", "{}");
  value("run_tests_for");
  // A package.json does not alter the choice of test command.
  EXPECT_EQ(lines().back(), "python3 -m pytest -q");
  // Cargo.toml does, even with the package.json still beside it. The file is looked up at each
  // call, so no new context is needed.
  write_text(project / "Cargo.toml", "[package]\n");
  for (const char* tool : {"run_tests_for", "run_affected_tests"}) {
    value(tool);
    EXPECT_EQ(lines().back(), "cargo test --quiet") << tool;
  }

  hub->set_no_client(true);
  // With no client there is no output to wrap, so commits is null and the error text is not passed
  // on, unlike in git_log_diff.
  EXPECT_EQ(value("debug_bisect")["commits"], nullptr);
  EXPECT_EQ(value("git_log_diff"), (json{{"error", ScriptedHub::kNoClient}}));
}

// A python3 that has pytest, first on PATH for the commands the hub runs.
struct PytestPath {
  // Declared before path, so it is destroyed after it: PATH is restored first and the folder
  // removed afterwards.
  qyx::testing::TempDir bin;
  // Held by pointer because the new value is known only at the end of the constructor.
  std::unique_ptr<ScopedEnv> path;
  PytestPath() {
    const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const char* py : {"python3", "/usr/bin/python3"})
      if (std::system((std::string(py) + " -c 'import pytest' >/dev/null 2>&1").c_str()) == 0) {
        write_text(bin / "python3", std::string("#!/bin/sh\nexec ") + py + " \"$@\"\n");
        // The shell skips a file on PATH that lacks the execute bit.
        fs::permissions(bin / "python3", fs::perms::owner_all);
        break;
      }
    // Set last, so that the probes above still search the original PATH.
    path = std::make_unique<ScopedEnv>("PATH", (bin.path().string() + ":" + old).c_str());
  }
};

TEST_F(Review, RealFailingRunsPassThrough) {
  hub->run_commands(true);
  // Must stay in scope while the tools run, since its destructor restores PATH.
  PytestPath pytest;
  // One passing and one failing test give a summary line to look for; pytest exits with 1 when
  // tests ran and some failed.
  write_text(project / "test_x.py", "def test_ok():\n    assert True\n\ndef test_bad():\n    assert 1 == 2\n");
  json r = value("run_tests_for");
  EXPECT_EQ(r["code"], 1) << r.dump();
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["stdout"].get<std::string>().find("1 failed, 1 passed"), std::string::npos) << r.dump();

  const fs::path crate = dir / "crate";
  write_text(crate / "Cargo.toml", "[package]\nname = \"tiny\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write_text(crate / "src" / "lib.rs", "#[test]\nfn fails() { assert_eq!(1, 2); }\n");
  // The project marker is looked up in this path, so pointing it at the crate switches the tool
  // from pytest to cargo.
  ctx.project_path = crate.string();
  // Build output goes to a separate folder outside the crate. The crate has no dependencies, so it
  // can be built offline.
  ScopedEnv target("CARGO_TARGET_DIR", (dir / "target").c_str());
  ScopedEnv offline("CARGO_NET_OFFLINE", "true");
  r = value("run_affected_tests");
  EXPECT_EQ(lines().back(), "cargo test --quiet");
  // Any nonzero code will do. Both streams are searched together, so the test does not depend on
  // which one names the failed test.
  EXPECT_NE(r["code"], 0) << r.dump();
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE((r["stdout"].get<std::string>() + r["stderr"].get<std::string>()).find("fails"), std::string::npos)
      << r.dump();
}

TEST_F(Review, SessionReportAndSelfAssessment) {
  {
    // The counters belong to the whole process, so they are reset first; other tests may have used
    // them. The lock ends with the block, before the totals are read as JSON.
    auto locked = llm::session_stats().lock();
    locked.totals() = llm::Totals{};
    locked.totals().turns = 3;
    locked.totals().completion = 40;
    locked.totals().hit = 2;
    locked.totals().miss = 8;
    locked.totals().llm_ms = 2000;
  }
  const json stats = llm::session_stats_json();
  // The prompt figure is hits plus misses, 2 + 8 = 10, and the total adds the 40 completion tokens
  // to make 50.
  const std::string text = "# Отчёт сессии\n\nturns: 3\ntokens: "
                           "{\"completion\":40,\"hit\":2,\"miss\":8,\"prompt\":10,\"total\":50}\n";
  EXPECT_EQ(session_report_text(stats), text);
  const std::string path = project.string() + "/SESSION_REPORT.md";
  // The path argument has no say; the report goes to a fixed name in the project folder.
  EXPECT_EQ(value("report_generate", {{"path", "/ignored"}}), (json{{"path", path}}));
  EXPECT_EQ(hub->jobs().back().kind, "local_fs");
  EXPECT_EQ(hub->jobs().back().args, (json{{"action", "write"}, {"content", text}, {"path", path}}));

  hub->answer("local_fs", json{{"error", "sandbox: путь вне проекта"}, {"ok", false}});
  // A refused write keeps the client's error and ok false, with the path added. A missing client
  // gives the same shape.
  EXPECT_EQ(value("report_generate"), (json{{"error", "sandbox: путь вне проекта"}, {"ok", false}, {"path", path}}));
  hub->set_no_client(true);
  EXPECT_EQ(value("report_generate"), (json{{"error", ScriptedHub::kNoClient}, {"ok", false}, {"path", path}}));

  hub->set_no_client(false);
  const auto sent = hub->jobs().size();
  // Without a project folder the target would be in the file system root, so the tool refuses and
  // sends no job. The path in the answer shows that bare target.
  ctx.project_path.clear();
  EXPECT_EQ(value("report_generate"),
            (json{{"error", "report_generate: нет папки проекта"}, {"ok", false}, {"path", "/SESSION_REPORT.md"}}));
  EXPECT_EQ(hub->jobs().size(), sent);

  EXPECT_EQ(value("reflect_trajectory"), (json{{"stats", stats}}));
  // 40 completion tokens over 2000 ms give 20 per second.
  EXPECT_EQ(value("self_tune", {{"reason", "slow"}}), (json{{"hints", json::array()}, {"tps", 20.0}}));
  // A chat's self_tune is the executor's own.
  auto r = call("self_tune", {{"reason", "x"}});
  ASSERT_FALSE(r);
  // value() reaches the dispatcher's answer directly, while call() goes through the executor,
  // which fails here because there is no chat.
  EXPECT_EQ(r.error(), "self_tune: нет контекста чата");
}

}  // namespace
}  // namespace qyx::tier2
