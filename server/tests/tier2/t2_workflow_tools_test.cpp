// The workflow dispatcher's edit, check, document, UI, finite-element, readiness and record
// tools over the scripted hub: the jobs they send, the answers they shape, and the files they
// keep in the data folder. Commands that the tools build run for real under /bin/sh where the
// answer depends on them (pyflakes, the readiness line, the browser line).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "common/core/env.hpp"
#include "common/core/hash.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/proc/child_env.hpp"
#include "common/proc/process.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tier2/contrast_tools.hpp"
#include "tier2/doc_tools.hpp"
#include "tier2/edit_tools.hpp"
#include "tier2/fem_tools.hpp"
#include "tier2/lint_tools.hpp"
#include "tier2/readiness_tools.hpp"
#include "tier2/rerank_tool.hpp"
#include "tier2/t2_dispatch.hpp"
#include "tier2/ui_tools.hpp"
#include "tier2/url_check.hpp"
#include "tools/area_arms.hpp"
#include "tools/headless_browser.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qyx::testing::read_text;
using qyx::testing::ScopedEnv;
using qyx::testing::TempHome;
using qyx::testing::write_text;

// Checks the workflow tools in process against a scripted hub that records each job and answers it
// by kind. A test sets up files and answers first, calls a tool through value(), direct() or
// call(), and then compares the JSON answer, the recorded jobs and the files in the data folder.
// The Workflow fixture gives the tools an in-memory file map in place of the client's disk, while
// run_commands(true) lets the hub run the built shell commands. Pure helpers such as
// replace_whole_word and rerank_items are called directly, and the URL check talks to a small
// Python server started as a child process.
constexpr const char* kEnoent = "No such file or directory (os error 2)";
using ScriptedHub = qyx::testing::ScriptedHub;

// The fixture's local_fs handler serves files, the two refusal sets and glob_entries. Tests change
// these members between calls to steer what the next job sees.
struct Workflow : qyx::testing::ToolExec {
  TempHome home;
  // Initialised from home, so home must be declared before it.
  fs::path project = home / "p";
  tools::OutwardServices services;
  // Installing the dispatcher hands back the arm that was there before. The destructor puts it
  // back, so tests outside this fixture do not inherit this one.
  tools::AreaArm before = tools::install_t2_arm(tier2::dispatch_t2_tool);
  // The user's files as the client's local_fs job sees them; a path in `unreadable` fails to read.
  std::map<std::string, std::string> files;
  // These sets are consulted before the map, so a listed path fails even when files holds text for
  // it, and a refused write leaves the old text in place.
  std::set<std::string> unreadable, unwritable;
  json glob_entries = json::array();

  Workflow() {
    ctx.project_path = project.string();
    fs::create_directories(project);
    // The handler captures this and reads the members when a job arrives, so files added after
    // construction are visible. Failures travel as a json object with an error key inside a
    // successful reply, not as the unexpected branch.
    hub->respond("local_fs", [this](const json& a) -> std::expected<json, std::string> {
      const std::string action = a.value("action", ""), path = a.value("path", "");
      if (action == "glob") return json{{"entries", glob_entries}};
      if (action == "read") {
        if (unreadable.contains(path)) return json{{"error", "Permission denied (os error 13)"}};
        auto it = files.find(path);
        if (it == files.end()) return json{{"error", kEnoent}};
        return json{{"text", it->second}};
      }
      if (action == "write") {
        if (unwritable.contains(path)) return json{{"error", "Read-only file system (os error 30)"}};
        files[path] = a.value("content", "");
        return json{{"ok", true}};
      }
      return json{{"error", "unknown fs action"}};
    });
  }
  ~Workflow() override { tools::install_t2_arm(std::move(before)); }

  // Goes straight to the dispatcher. The inherited call() goes through the executor instead, which
  // also converts arguments to their declared types, so the two can treat the same input
  // differently.
  tools::ArmReply direct(std::string_view name, const json& args) {
    return tier2::dispatch_t2_tool(name, args, ctx, services, {});
  }
  // Expects a successful outcome and unwraps it. Tool-level failures such as {"error": ...} count
  // as success here; a missing argument reported through the outcome itself has to be checked with
  // direct().
  json value(std::string_view name, const json& args = json::object()) {
    auto r = direct(name, args);
    EXPECT_TRUE(r.mine && r.outcome && *r.outcome) << name << (r.outcome && !*r.outcome ? r.outcome->error() : "");
    return r.mine && r.outcome && *r.outcome ? **r.outcome : json();
  }
  // Returns copies in the order the hub lists its jobs, so front() is the first job of that kind
  // and back() the latest.
  std::vector<ScriptedHub::Job> jobs_of(std::string_view kind) {
    std::vector<ScriptedHub::Job> out;
    for (auto& j : hub->jobs())
      if (j.kind == kind) out.push_back(j);
    return out;
  }
  std::size_t fs_jobs(std::string_view action) {
    std::size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of local_fs jobs with this action.
    for (auto& j : jobs_of("local_fs")) n += j.args.value("action", "") == action;
    return n;
  }
};

// ---- rename and smart edits

TEST(WholeWord, Replacements) {
  // A letter or digit beside a match blocks it, an underscore does not. In the first row foo,
  // foo_bar and (foo) change while xfoo and foo2 stay, which makes 3. In "aaa" both places where
  // "aa" fits touch another a, so nothing changes, and an empty old matches nowhere.
  struct Case {
    std::string text, old, to, want;
    std::size_t n;
  } cases[] = {
      {"foo foo_bar xfoo foo2 (foo)", "foo", "baz", "baz baz_bar xfoo foo2 (baz)", 3},
      {"user_id id idx", "id", "key", "user_key key idx", 2},
      // Only the one byte beside a match counts: ж is D0 B6, and 0xB6 is no word byte, 0xD0 is.
      {"жfoo", "foo", "bar", "жbar", 1},
      {"fooж", "foo", "bar", "fooж", 0},
      {"(foo)ж", "foo", "bar", "(bar)ж", 1},
      {"foo\xAA", "foo", "x", "foo\xAA", 0},           // ª is a Latin-1 letter
      {"foo\xD7", "foo", "x", "x\xD7", 1},             // × is not
      {"a a a", "a", "a", "a a a", 3},                 // old = new still counts
      {"aaa", "aa", "b", "aaa", 0},
      {"aa aa", "aa", "b", "b b", 2},
      {"abc", "", "x", "abc", 0},
  };
  for (const auto& c : cases) {
    const WordReplacement r = replace_whole_word(c.text, c.old, c.to);
    EXPECT_EQ(r.text, c.want) << c.text;
    EXPECT_EQ(r.count, c.n) << c.text;
  }
}

// Blank text counts as missing after trimming, and so does a value that is no string, such as the
// number 5. Both checks come before the glob, so a bad request costs no job.
TEST_F(Workflow, RenameAsksForBothNamesBeforeAnyJob) {
  auto r = direct("refactor_rename", {{"old", "  "}, {"new", "b"}});
  ASSERT_TRUE(r.mine && r.outcome && !*r.outcome);
  EXPECT_EQ(r.outcome->error(), "refactor_rename: нужен old");
  r = direct("refactor_rename", {{"old", "a"}, {"new", 5}});
  ASSERT_TRUE(r.mine && r.outcome && !*r.outcome);
  EXPECT_EQ(r.outcome->error(), "refactor_rename: нужен new");
  EXPECT_TRUE(hub->jobs().empty());
}

TEST_F(Workflow, RenameEditsTheGlobsFilesAndCountsTheirLines) {
  const std::string p = project.string();
  files[p + "/a.py"] = "foo = 1\nprint(foo)\nkeep\n";
  files[p + "/b.py"] = "nothing here\n";
  files["/abs/c.py"] = "foo\n";
  files[p + "/ro.py"] = "foo\n";
  unwritable.insert(p + "/ro.py");
  // Each entry takes another path through the loop: a hit, a file without the word, a file that
  // cannot be read, an absolute path, a file that refuses the write, and an entry without a path.
  glob_entries = json::array({{{"path", "a.py"}}, {{"path", "b.py"}}, {{"path", "missing.py"}}, {{"path", "/abs/c.py"}},
                              {{"path", "ro.py"}}, {{"size", 3}}});
  // The trailing slashes go to the glob unchanged, yet the reported paths are joined with a single
  // slash.
  json r = value("refactor_rename", {{"old", "foo"}, {"new", "bar"}, {"path", p + "//"}});
  // Added and removed count changed lines: 2 in a.py and 1 in c.py, so 3 replacements in 2 files.
  // ro.py contains the word too, but its write failed, so it appears neither in edits nor in the
  // totals.
  EXPECT_EQ(r, (json{{"edits",
                      {{{"added", 2}, {"path", p + "/a.py"}, {"removed", 2}}, {{"added", 1}, {"path", "/abs/c.py"}, {"removed", 1}}}},
                     {"files", 2},
                     {"replacements", 3}}));
  EXPECT_EQ(files[p + "/a.py"], "bar = 1\nprint(bar)\nkeep\n");
  EXPECT_EQ(files[p + "/ro.py"], "foo\n");
  const auto glob = jobs_of("local_fs").front();
  EXPECT_EQ(glob.args, (json{{"action", "glob"}, {"path", p + "//"}, {"pattern", "**/*"}}));
  EXPECT_EQ(glob.limit_secs, 900u);

  // 301 matching files: the first 300 are read, the last never.
  hub = std::make_shared<ScriptedHub>();
  // ctx holds its own pointer to the hub, so replacing the fixture's member alone would leave the
  // tools talking to the old one. The new hub also starts its job list afresh, which keeps the
  // read count below exact.
  ctx.hub = hub;
  glob_entries = json::array();
  for (int i = 0; i < 301; ++i) glob_entries.push_back({{"path", "f" + std::to_string(i) + ".py"}});
  // The handler from the constructor belongs to the replaced hub. This one gives every file one
  // match, so the number of edited files equals the number of files read.
  hub->respond("local_fs", [this](const json& a) -> std::expected<json, std::string> {
    if (a["action"] == "glob") return json{{"entries", glob_entries}};
    if (a["action"] == "read") return json{{"text", "foo\n"}};
    return json{{"ok", true}};
  });
  r = value("refactor_rename", {{"old", "foo"}, {"new", "bar"}, {"glob", "*.py"}});
  EXPECT_EQ(r["files"], 300);
  EXPECT_EQ(fs_jobs("read"), 300u);
  EXPECT_EQ(jobs_of("local_fs").front().args["pattern"], "*.py");

  // No client: nothing found, nothing counted.
  hub->set_no_client(true);
  EXPECT_EQ(value("refactor_rename", {{"old", "foo"}, {"new", "bar"}}),
            (json{{"edits", json::array()}, {"files", 0}, {"replacements", 0}}));
}

TEST_F(Workflow, SmartEditKeepsABackupPerPathAndUndoWritesItBack) {
  // Both paths flatten to a_b_c once slashes become underscores. The backup file names must still
  // differ, or the second edit would overwrite the first path's backup.
  files["a/b_c"] = "x = 1\n";
  files["a_b/c"] = "x = 2\n";
  for (const char* path : {"a/b_c", "a_b/c"}) {
    json r = value("smart_edit", {{"path", path}, {"old", "x"}, {"new", "y"}});
    // The answer shows just the flattened name a_b_c, which is the same for both paths. The name
    // on disk comes from backup_file_name.
    EXPECT_EQ(r, (json{{"backup", "a_b_c"}, {"edits", {{{"added", 1}, {"path", path}, {"removed", 1}}}}, {"ok", true}, {"replaced", 1}}));
  }
  EXPECT_EQ(files["a/b_c"], "y = 1\n");
  const fs::path backups = home.data_dir() / "backups";
  EXPECT_EQ(read_text(backups / backup_file_name("a/b_c")), "x = 1\n");
  EXPECT_EQ(read_text(backups / backup_file_name("a_b/c")), "x = 2\n");
  EXPECT_NE(backup_file_name("a/b_c"), backup_file_name("a_b/c"));
  // The colon and each backslash become one underscore, so C:\src\a.rs turns into C__src_a.rs,
  // followed by a dash and a part that tells colliding paths apart.
  EXPECT_TRUE(backup_file_name("C:\\src\\a.rs").starts_with("C__src_a.rs-"));

  // The second round shows that undo neither consumes the backup nor saves the current text in its
  // place. If it swapped the two, round two would bring back y = 1.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(value("smart_undo", {{"path", "a/b_c"}}), (json{{"ok", true}}));
    EXPECT_EQ(value("smart_undo", {{"path", "a_b/c"}}), (json{{"ok", true}}));
    EXPECT_EQ(files["a/b_c"], "x = 1\n");
    EXPECT_EQ(files["a_b/c"], "x = 2\n");
  }

  // Nothing to replace: the backup is refreshed all the same.
  files["a/b_c"] = "z\n";
  EXPECT_EQ(value("smart_edit", {{"path", "a/b_c"}, {"old", "x"}, {"new", "y"}}), (json{{"error", "old не найден"}}));
  // The backup is taken before old is searched for. An undo after this failed edit would therefore
  // give z, no longer x = 1.
  EXPECT_EQ(read_text(backups / backup_file_name("a/b_c")), "z\n");

  // An empty file gets the same answer as a missing one, so smart_edit cannot be used to fill an
  // empty file.
  files["empty"] = "";
  for (const char* path : {"empty", "missing"})
    EXPECT_EQ(value("smart_edit", {{"path", path}, {"old", "x"}, {"new", "y"}}), (json{{"error", "файл не прочитан"}}));
  // The backup lies on the server's side, so this message comes without the "(os error 2)" ending
  // that the scripted client's kEnoent carries.
  EXPECT_EQ(value("smart_undo", {{"path", "never"}}), (json{{"error", "No such file or directory"}}));

  // A write the client refuses: ok false.
  unwritable.insert("a_b/c");
  EXPECT_EQ(value("smart_undo", {{"path", "a_b/c"}}), (json{{"ok", false}}));
}

// A change that could not be undone must not happen, so a failed backup has to end the call before
// the write job is sent.
TEST_F(Workflow, SmartEditWithoutABackupEditsNothing) {
  files["f.txt"] = "x\n";
  fs::create_directories(home.data_dir());
  // A plain file in the folder's place makes the backup fail for every user, root included, which
  // removing permissions would not do.
  write_text(home.data_dir() / "backups", "a file where the folder should be");
  json r = value("smart_edit", {{"path", "f.txt"}, {"old", "x"}, {"new", "y"}});
  ASSERT_TRUE(r["error"].get<std::string>().starts_with("backup не записан: ")) << r.dump();
  EXPECT_EQ(files["f.txt"], "x\n");
  EXPECT_EQ(fs_jobs("write"), 0u);
}

// ---- ast-grep

TEST_F(Workflow, AstGrepLinesAndJobs) {
  const std::string p = project.string();
  // A rewrite of one space is blank after trimming and counts as missing, so the tool answers
  // before any command is built.
  EXPECT_EQ(value("structural_edit", {{"pattern", "a"}, {"lang", "js"}, {"rewrite", " "}}),
            (json{{"error", "structural_edit: нужны pattern, rewrite, lang"}}));
  EXPECT_TRUE(hub->jobs().empty());

  hub->answer("local_exec", json{{"code", 0}, {"stdout", "[]"}});
  // Just the JSON value true applies the edit. The text "true" and the number 1 fall back to the
  // preview, so a loosely typed argument does not change files.
  for (const json& apply : {json("true"), json(1), json(false)}) {
    json r = value("structural_edit", {{"pattern", "foo('x')"}, {"rewrite", "bar"}, {"lang", "js"}, {"apply", apply}});
    EXPECT_EQ(r, (json{{"applied", false},
                       {"hint", "проверь preview; для применения передай apply=true"},
                       {"ok", true},
                       {"preview", {{"code", 0}, {"stdout", "[]"}}}}));
  }
  const auto preview = jobs_of("local_exec").back();
  // Inside single quotes a quote is written as '\'': the first closes the string, \' adds a
  // literal quote and the last opens it again. So foo('x') becomes 'foo('\''x'\'')'. The preview
  // carries no rewrite, just the search with JSON output, and the path defaults to the project.
  EXPECT_EQ(preview.args, (json{{"cmd", "ast-grep run -p 'foo('\\''x'\\'')' --lang 'js' --json=compact '" + p + "'"},
                                {"cwd", p}, {"kind", "bash"}, {"timeout_ms", 120000}}));

  json r = value("structural_edit", {{"pattern", "a"}, {"rewrite", "b"}, {"lang", "ts"}, {"path", "src"}, {"apply", true}});
  EXPECT_EQ(r["applied"], true);
  EXPECT_EQ(r["ok"], true);
  // -U makes ast-grep apply all changes without asking, and takes the place of the JSON flag. The
  // given path src stays relative, since the job's cwd is the project.
  EXPECT_EQ(jobs_of("local_exec").back().args["cmd"], "ast-grep run -p 'a' -r 'b' --lang 'ts' -U 'src'");

  value("ast_grep_rewrite", {{"pattern", "p"}, {"rewrite", "r"}});
  // Without -U ast-grep prints the planned change and leaves the files alone. A missing lang still
  // takes its place in the command, as an empty quoted word.
  EXPECT_EQ(jobs_of("local_exec").back().args["cmd"], "ast-grep -p 'p' -r 'r' --lang '' '" + p + "'");

  hub->answer("local_ast_grep", json{{"matches", 2}});
  // Search has a job kind of its own instead of a shell command, so the pattern needs trimming but
  // no quoting. The root argument is sent as path.
  EXPECT_EQ(value("ast_grep_search", {{"pattern", " f($A) "}, {"lang", "js"}, {"root", "/r"}}), (json{{"matches", 2}}));
  EXPECT_EQ(jobs_of("local_ast_grep").back().args, (json{{"lang", "js"}, {"path", "/r"}, {"pattern", "f($A)"}}));

  hub->set_no_client(true);
  r = value("structural_edit", {{"pattern", "a"}, {"rewrite", "b"}, {"lang", "ts"}, {"apply", true}});
  // applied is decided by the request, so ok and the nested result are what tell the caller that
  // the command never ran.
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["result"], (json{{"error", ScriptedHub::kNoClient}}));
}

// ---- format and lint

TEST(CollectFiles, SkipsToolFoldersDotFoldersLinksAndDepth) {
  // Three files are expected to survive: an extension in capitals counts, a name that is nothing
  // but .py does not, and 8 folders below the root are still reached while the ninth is not.
  qyx::testing::TempDir dir;
  const fs::path root = dir / "p";
  for (const char* f : {"a.py", "src/pkg/tool.PY", "src/.hidden/x.py", "node_modules/a.py", ".venv/b.py", "target/c.py",
                        "src/notes.txt", "src/.py", "1/2/3/4/5/6/7/8/deep.py", "1/2/3/4/5/6/7/8/9/deeper.py"})
    write_text(root / f, "x = 1\n");
  // Following this link would list pkg/tool.PY a second time under linked/, and l.py would repeat
  // a.py.
  fs::create_directory_symlink(root / "src", root / "linked");
  fs::create_symlink(root / "a.py", root / "l.py");
  auto got = collect_files_by_ext(root, "py");
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"1/2/3/4/5/6/7/8/deep.py", "a.py", "src/pkg/tool.PY"}));
  EXPECT_TRUE(collect_files_by_ext(dir / "missing", "py").empty());

  for (int i = 0; i < 500; ++i) write_text(root / "many" / ("m" + std::to_string(i) + ".py"), "");
  // The tree now holds 503 eligible files, the 3 from above and 500 new ones, and the result stops
  // at 400.
  EXPECT_EQ(collect_files_by_ext(root, "py").size(), 400u);
}

TEST_F(Workflow, FormatAndLintChoosesCargoElsePyflakes) {
  const std::string p = project.string();
  // Without Cargo.toml and without Python files there is nothing to run, so the answer is ok with
  // 0 files and no job goes out.
  EXPECT_EQ(value("format_and_lint"), (json{{"files", 0}, {"ok", true}, {"output", "нет .py файлов"}, {"tool", "pyflakes"}}));
  EXPECT_TRUE(hub->jobs().empty());

  write_text(project / "Cargo.toml", "[package]\n");
  write_text(project / "x.py", "");
  hub->answer("local_exec", json{{"code", 1}});
  // Cargo.toml decides even though x.py is there as well, and the cargo job's answer is passed on
  // as it came, without the tool and files keys of the pyflakes branch.
  EXPECT_EQ(value("format_and_lint"), (json{{"code", 1}}));
  EXPECT_EQ(last_job().args, (json{{"cmd", "cargo fmt --check"}, {"cwd", p}, {"kind", "bash"}, {"timeout_ms", 120000}}));

  fs::remove(project / "Cargo.toml");
  hub->set_no_client(true);
  json r = value("format_and_lint");
  EXPECT_EQ(r, (json{{"files", 1}, {"ok", false}, {"result", {{"error", ScriptedHub::kNoClient}}}, {"tool", "pyflakes"}}));
  // The -- ends the options, so a file whose name begins with a dash is still read as a file.
  // Names are relative to the job's cwd.
  EXPECT_EQ(last_job().args["cmd"], "python3 -m pyflakes -- 'x.py'");
  EXPECT_EQ(last_job().args["timeout_ms"], 60000);
}

TEST_F(Workflow, RealPyflakesReadsQuotedNamesAndRunsNothingElse) {
  // Debian's python3 carries pyflakes; a python3 of its own earlier on PATH may not.
  ScopedEnv path{"PATH", ("/usr/bin:" + std::string(std::getenv("PATH"))).c_str()};
  hub->run_commands(true);
  write_text(project / "it's.py", "import os\n");
  // Unquoted, this name would close the string and run touch. The marker is looked for both in the
  // project and in the test's own working directory, since either could be the shell's.
  write_text(project / "a';touch pwned;'.py", "x = 1\n");
  json r = value("format_and_lint");
  EXPECT_EQ(r["files"], 2);
  // pyflakes exits with 1 when it has findings, and the unused import is one. ok therefore says
  // that the check ran, not that the code has no warnings.
  EXPECT_EQ(r["ok"], true);
  EXPECT_NE(r["result"]["stdout"].get<std::string>().find("it's.py:1:1: 'os' imported but unused"), std::string::npos)
      << r.dump();
  EXPECT_FALSE(fs::exists(project / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

// ---- documents

TEST_F(Workflow, ChangelogAddsOnTopAndNeverReplacesAnUnreadFile) {
  // A missing file counts as an empty log and is created. For other read errors the tool must
  // stop: it writes the whole file back, so going on with empty text would reduce the log to the
  // one new line.
  const std::string log = project.string() + "/CHANGELOG.md";
  EXPECT_EQ(value("changelog_add", {{"line", "First"}}), (json{{"ok", true}}));
  EXPECT_EQ(files[log], "- First\n");
  files[log] = "# Log\nold\n";
  value("changelog_add", {{"line", " Fixed crash "}});
  EXPECT_EQ(files[log], "- Fixed crash\n# Log\nold\n");
  unreadable.insert(log);
  EXPECT_EQ(value("changelog_add", {{"line", "x"}}), (json{{"error", "Permission denied (os error 13)"}}));
  EXPECT_EQ(files[log], "- Fixed crash\n# Log\nold\n");
  hub->set_no_client(true);
  EXPECT_EQ(value("changelog_add", {{"line", "x"}}), (json{{"error", ScriptedHub::kNoClient}}));
}

TEST_F(Workflow, DecisionRecords) {
  // The title is lowercased, and each space or underscore becomes a dash of its own, so the double
  // space gives two dashes. The exclamation mark leaves no trace. Cyrillic letters are lowercased
  // and kept, and a title of punctuation alone leaves just the stamp and a dash.
  EXPECT_EQ(adr_path("/p", "202401021304", "Use SQLite  for_cache!"), "/p/docs/adr/202401021304-use-sqlite--for-cache.md");
  EXPECT_EQ(adr_path("/p", "202401021304", "Выбор БД"), "/p/docs/adr/202401021304-выбор-бд.md");
  EXPECT_EQ(adr_path("/p", "202401021304", "!!"), "/p/docs/adr/202401021304-.md");

  // The stamp has 12 digits and a terminating zero, which fits in 16 bytes.
  char before[16], after[16];
  auto stamp = [](char* buf) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(buf, 16, "%Y%m%d%H%M", &tm);
  };
  // The minute may change while the tool runs, so a stamp is taken on both sides of the call and a
  // path built from either one is accepted.
  stamp(before);
  value("adr_create", {{"title", "Use SQLite  for_cache!"}, {"body", "B"}});
  stamp(after);
  const auto written = jobs_of("local_fs").back().args;
  const std::string path = written["path"];
  const std::string title = "Use SQLite  for_cache!";
  EXPECT_TRUE(path == adr_path(project.string(), before, title) || path == adr_path(project.string(), after, title)) << path;
  EXPECT_EQ(written["content"], "# Use SQLite  for_cache!\n\nB\n");
}

TEST_F(Workflow, DocumentImportStoresTheFirstCharacters) {
  std::string doc;
  for (int i = 0; i < 125000; ++i) doc += "ж";  // two bytes each: the cut counts characters
  doc += std::string(125000, 'a');
  files["/docs/spec.md"] = doc;
  EXPECT_EQ(value("docs_import", {{"path", " /docs/spec.md "}}),
            (json{{"chars", 250000}, {"name", "/docs/spec.md"}, {"ok", true}}));
  json index = json::parse(read_text(home.data_dir() / "docs_index.json"));
  const std::string stored = index["/docs/spec.md"]["text"];
  // The cut falls at 200000 characters: all 125000 two-byte letters, which are 250000 bytes, and
  // then 75000 of the one-byte ones. A cut by bytes would give a different text and could split a
  // letter.
  EXPECT_EQ(stored, doc.substr(0, 250000 + 75000));
  EXPECT_TRUE(index["/docs/spec.md"]["ts"].get<std::string>().ends_with("+00:00"));

  files["/docs/spec.md"] = "short";
  value("docs_import", {{"path", "/docs/spec.md"}});
  // The index is keyed by name, and the path serves as name when none is given. Importing the path
  // again replaced its entry, so with spec there are 2 entries, not 3.
  value("docs_import", {{"path", "/docs/spec.md"}, {"name", "spec"}});
  index = json::parse(read_text(home.data_dir() / "docs_index.json"));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index["/docs/spec.md"]["text"], "short");
  EXPECT_EQ(index["spec"]["text"], "short");

  EXPECT_EQ(value("docs_import", {{"path", "/nope"}}), (json{{"error", "не прочитан"}}));
  fs::remove(home.data_dir() / "docs_index.json");
  // A folder in the file's place makes the write fail whatever the user's rights, which brings out
  // the error answer.
  fs::create_directories(home.data_dir() / "docs_index.json");
  json r = value("docs_import", {{"path", "/docs/spec.md"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].is_string() && !r["error"].get<std::string>().empty()) << r.dump();
}

// Two places are tried in order. A root file that exists but is empty does not end the search, so
// the .github one is still used until the root file has text.
TEST_F(Workflow, CodeOwnersRootFileFirstUnlessEmpty) {
  const std::string p = project.string();
  EXPECT_EQ(value("code_owners_all"), (json{{"codeowners", ""}}));
  files[p + "/.github/CODEOWNERS"] = "* @gh\n";
  EXPECT_EQ(value("code_owners_all"), (json{{"codeowners", "* @gh\n"}}));
  files[p + "/CODEOWNERS"] = "";
  // The path is trimmed and echoed, and the raw file comes back whole; no rule is matched against
  // the path.
  EXPECT_EQ(value("code_owners", {{"path", " x "}}), (json{{"path", "x"}, {"raw", "* @gh\n"}}));
  files[p + "/CODEOWNERS"] = "* @root\n";
  EXPECT_EQ(value("code_owners_all"), (json{{"codeowners", "* @root\n"}}));
}

// ---- session, checkpoints, rerank

TEST_F(Workflow, CheckpointsAndHealth) {
  value("context_checkpoint", {{"note", " first "}});
  EXPECT_EQ(value("context_checkpoint"), (json{{"ok", true}}));
  std::ifstream in(home.data_dir() / "checkpoints.jsonl");
  std::vector<std::string> lines;
  // The file is JSON Lines: each call appends one object, so earlier checkpoints stay and every
  // line parses alone.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(lines[i].starts_with("{\"note\":")) << lines[i];
    const json j = json::parse(lines[i]);
    // The note is trimmed, and a call without one stores an empty string instead of leaving the
    // key out.
    EXPECT_EQ(j["note"], i == 0 ? "first" : "");
    EXPECT_TRUE(j["stats"].is_object() && j["stats"].contains("turns"));
    EXPECT_TRUE(j["ts"].is_string());
  }
  const json turns = value("perf_regression")["check_ms"];
  EXPECT_TRUE(turns.is_number_unsigned()) << turns;
  // check_ms carries the session's turn count, the same number that the latest checkpoint stored
  // under stats.
  EXPECT_EQ(turns, json::parse(lines[1])["stats"]["turns"]);

  hub->answer("local_check_project", json{{"engine", "pyright"}, {"errors", 0}});
  EXPECT_EQ(value("toolkit_health"), (json{{"check_ok", true}, {"engine", "pyright"}, {"symbols_ok", true}}));
  EXPECT_EQ(jobs_of("local_symbols").back().args, (json{{"limit", 10}, {"path", project.string()}, {"query", ""}}));
  hub->set_no_client(true);
  // Both names give the same report. Without a client the two checks turn false and engine becomes
  // null, but the call itself still succeeds.
  for (const char* name : {"degradation_report", "toolkit_health"})
    EXPECT_EQ(value(name), (json{{"check_ok", false}, {"engine", nullptr}, {"symbols_ok", false}}));
}

TEST(Rerank, WordOverlapStableOrder) {
  json items = {"FOO bar", 1, nullptr, "x"};
  // Each word of the query scores on its own, so the repeated foo counts twice. Case is ignored,
  // and the number and the null are dropped instead of being ranked with 0.
  EXPECT_EQ(rerank_items("Foo foo", &items),
            (json{{"ranked", {{{"score", 2}, {"text", "FOO bar"}}, {{"score", 0}, {"text", "x"}}}}}));
  items = {"catalog", "Лог", "b"};
  // The ideographic space U+3000 separates words too. log is found inside catalog, so a part of a
  // word is enough. Лог also scores 1, and on a tie the item that came first stays first.
  EXPECT_EQ(rerank_items(" log\u3000лог ", &items)["ranked"][0], (json{{"score", 1}, {"text", "catalog"}}));
  json many = json::array();
  // Multiples of 3 below 30 make 10 hits, 0 to 27, which fill places 0 to 9. The misses follow in
  // their old order, from 1 at place 10 to 29 at the end, so the sort must be stable.
  for (int i = 0; i < 30; ++i) many.push_back((i % 3 == 0 ? "hit " : "miss ") + std::to_string(i));
  const json ranked = rerank_items("hit", &many)["ranked"];
  std::vector<std::string> order;
  for (const auto& e : ranked) order.push_back(e["text"]);
  EXPECT_EQ(order[0], "hit 0");
  EXPECT_EQ(order[9], "hit 27");
  EXPECT_EQ(order[10], "miss 1");
  EXPECT_EQ(order[29], "miss 29");
  // With no query words everything scores 0 and the input order is kept.
  const json none = rerank_items("", &many)["ranked"];
  EXPECT_EQ(none[5], (json{{"score", 0}, {"text", "miss 5"}}));
  // A value that is no array gives an empty ranking, not an error.
  const json text = "a";
  EXPECT_EQ(rerank_items("a", &text), (json{{"ranked", json::array()}}));
}

// ---- URL check against python's HTTP server

struct PageServer {
  std::unique_ptr<proc::Child> child;
  int port = 0;
  // Starts the server and learns its port from what it prints. When the spawn fails or nothing is
  // printed, port stays or becomes 0, which the test checks before it builds a URL.
  PageServer() {
    proc::SpawnOptions o;
    o.argv = {"python3", std::string(qyx::testing::source_dir()) + "/tests/fixtures/page_server.py"};
    auto c = proc::Child::spawn(o);
    if (!c) return;
    child = std::move(*c);
    // Waiting for the newline keeps atoi from reading half a number when the output arrives in
    // pieces.
    child->wait_output([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; }, 20s);
    port = std::atoi(child->out().c_str());
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST_F(Workflow, UrlCheckStatusAndTitle) {
  PageServer srv;
  ASSERT_GT(srv.port, 0);
  // The title keeps its surrounding spaces, while the url argument of the tools below is trimmed.
  EXPECT_EQ(check_url(srv.url("/")), (json{{"ok", true}, {"status", 200}, {"title", " Home "}, {"url", srv.url("/")}}));
  // An HTTP error is still an answer: the status and the page's title are reported and just ok
  // turns false.
  EXPECT_EQ(check_url(srv.url("/x")), (json{{"ok", false}, {"status", 404}, {"title", "Not here"}, {"url", srv.url("/x")}}));
  EXPECT_EQ(check_url(srv.url("/redir"))["status"], 200);
  // The title arrives as UTF-8 whatever encoding the page came in, so it can go into the JSON
  // answer.
  EXPECT_EQ(check_url(srv.url("/cp1251"))["title"], "Дом");
  EXPECT_EQ(check_url(srv.url("/open"))["title"], "a<b");
  EXPECT_EQ(check_url(srv.url("/big"))["title"], "Big");
  // Four tool names share this one check.
  for (const char* name : {"check_url", "browser_check", "ui_probe", "ui_dod"})
    EXPECT_EQ(value(name, {{"url", " " + srv.url("/") + " "}})["title"], " Home ") << name;

  // Nothing is expected to listen on a port that was just free, so the connection fails. That must
  // come back as an error text, and within 11 s, not as an exception.
  const int closed = qyx::testing::free_port();
  const auto start = std::chrono::steady_clock::now();
  json r = check_url("http://127.0.0.1:" + std::to_string(closed) + "/");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 11s);
  EXPECT_TRUE(r["error"].is_string()) << r.dump();
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(page_title("no title"), "");
  // The tag is matched in lower case alone, and with several titles the first one counts.
  EXPECT_EQ(page_title("<TITLE>x</TITLE>"), "");
  EXPECT_EQ(page_title("<title>a</title><title>b</title>"), "a");
}

// ---- contrast, fingerprints, screenshots, FEM

TEST(Contrast, Ratios) {
  // The ratio is the same with the colours swapped, as the first two rows show, and equal colours
  // give 1, the lowest value. 4.5 and 7 are the WCAG limits for normal text at levels AA and AAA.
  struct Case {
    const char *fg, *bg;
    double ratio;
    bool aa, aaa;
  } cases[] = {
      {"#000000", "#ffffff", 21.0, true, true}, {"#ffffff", "#000000", 21.0, true, true},
      {"#777777", "#ffffff", 4.48, false, false}, {"#767676", "#ffffff", 4.54, true, false},
      {"#0a7acc", "#ffffff", 4.5, false, false}, {"#595959", "#ffffff", 7.0, true, true},
      {"#123456", "#123456", 1.0, false, false},
  };
  for (const auto& c : cases) {
    const auto fg = parse_hex_color(c.fg), bg = parse_hex_color(c.bg);
    ASSERT_TRUE(fg && bg);
    const double r = contrast_ratio(*fg, *bg);
    EXPECT_NEAR(std::round(r * 100) / 100, c.ratio, 1e-9) << c.fg;
    // The limits apply to the exact ratio. #0a7acc on white shows as 4.5 after rounding but lies
    // just below it, so it fails AA.
    EXPECT_EQ(r >= 4.5, c.aa) << c.fg << " " << r;
    EXPECT_EQ(r >= 7.0, c.aaa) << c.fg;
  }
  // Leading # signs are optional and may repeat; what remains must be six hex digits in either
  // case.
  for (const char* ok : {"ffffff", "#FFFFFF", "##ffffff"}) EXPECT_EQ(parse_hex_color(ok), (Rgb{255, 255, 255})) << ok;
  // In the last one é takes two bytes in UTF-8, so after the # there are six bytes. A length check
  // alone would let it through; the digits have to be checked as well.
  for (const char* bad : {"#fff", "#fffffff", "#gggggg", "", "# ffffff", "#ffffé"}) EXPECT_FALSE(parse_hex_color(bad)) << bad;
}

TEST_F(Workflow, ContrastToolsAnswers) {
  EXPECT_EQ(value("contrast_check", {{"fg", " #000000 "}, {"bg", "#ffffff"}}), (json{{"aa", true}, {"aaa", true}, {"ratio", 21.0}}));
  EXPECT_EQ(value("contrast_check", {{"fg", "#000000"}, {"bg", "#fff"}}), (json{{"error", "нужны #rrggbb"}}));
  EXPECT_EQ(value("contrast_check", {{"fg", "#0a7acc"}, {"bg", "#ffffff"}}), (json{{"aa", false}, {"aaa", false}, {"ratio", 4.5}}));
  // One of the five entries is usable. The others fail on a word that is no colour, a pair with
  // one element, a leading space, which is not trimmed here as it is in contrast_check, and an
  // entry that is no array. Bad entries are left out without an error.
  EXPECT_EQ(value("palette_a11y", {{"pairs", {{"#000000", "#ffffff"}, {"oops", "#ffffff"}, {"#ffffff"}, {" #000000", "#ffffff"}, "x"}}}),
            (json{{"pairs", {{{"aa", true}, {"bg", "#ffffff"}, {"fg", "#000000"}, {"ratio", 21.0}}}}}));
  for (const json& pairs : {json("x"), json::object()})
    EXPECT_EQ(value("palette_a11y", {{"pairs", pairs}}), (json{{"pairs", json::array()}}));
  // Through the executor a text that holds an array is read as the declared array.
  auto r = call("palette_a11y", {{"pairs", R"([["#000000","#ffffff"]])"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["pairs"].size(), 1u);
}

TEST_F(Workflow, FingerprintsAreSipHashOfLengthAndBytes) {
  write_text(home / "a.png", "same bytes");
  write_text(home / "b.png", "same bytes");
  json r = value("ui_diff", {{"a", (home / "a.png").string()}, {"b", (home / "b.png").string()}});
  EXPECT_EQ(r["a"]["hash"], r["b"]["hash"]);
  EXPECT_EQ(r["a"]["size"], 10);
  // The hash is fed the length first, as 8 bytes with the lowest first, so 10 is 0a and seven
  // zeros, and then the content. The explicit count of 8 is needed because a C string would end at
  // the first zero.
  std::string fed = std::string("\x0a\0\0\0\0\0\0\0", 8) + "same bytes";
  EXPECT_EQ(r["a"]["hash"], core::siphash13(0, 0, fed));
  r = value("ui_diff", {{"a", (home / "a.png").string()}, {"b", (home / "none.png").string()}});
  // Each side is read on its own, so a missing file puts an error in its place and the other side
  // keeps its hash.
  EXPECT_EQ(r["b"], (json{{"error", kEnoent}, {"path", (home / "none.png").string()}}));
  EXPECT_TRUE(r["a"].contains("hash"));

  // With the sandbox on, only files of the project are read, never through a link out of it.
  ScopedEnv sandbox{"QYX_SANDBOX", "1"};
  write_text(project / "in.png", "same bytes");
  // The link's own path lies inside the project but its target does not. It must be refused like
  // the direct path, so the check has to look at where a path leads.
  fs::create_symlink(home / "a.png", project / "out.png");
  const std::string outside = (home / "a.png").string(), linked = (project / "out.png").string();
  r = value("ui_diff", {{"a", outside}, {"b", linked}});
  EXPECT_EQ(r["a"], (json{{"error", "sandbox: путь вне проекта: " + outside}, {"path", outside}}));
  EXPECT_EQ(r["b"], (json{{"error", "sandbox: путь вне проекта: " + linked}, {"path", linked}}));
  r = value("ui_diff", {{"a", (project / "in.png").string()}, {"b", "in.png"}});
  EXPECT_EQ(r["a"]["hash"], core::siphash13(0, 0, fed)) << r.dump();
  // A relative name is resolved against the project before the check, while the answer repeats it
  // as it was given.
  EXPECT_EQ(r["b"]["hash"], r["a"]["hash"]) << r.dump();
  EXPECT_EQ(r["b"]["path"], "in.png");
}

TEST_F(Workflow, ScreenshotWithoutABrowser) {
  hub->run_commands(true);
  // With an empty folder as PATH no browser can be found, and the shell reports 127, its code for
  // a command not found.
  fs::create_directories(home / "nobin");
  ScopedEnv path{"PATH", (home / "nobin").string().c_str()};
  ScopedEnv tmp{"TMPDIR", home.root().string().c_str()};
  json r = value("ui_shot");
  EXPECT_EQ(r["code"], 127);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["size"], 0);
  const std::string shot = r["path"];
  // The 4 characters of /ui_, 32 for the varying part and 4 for .png. The length check catches a
  // shortened name, and the second call below must give another one.
  EXPECT_TRUE(shot.starts_with(home.root().string() + "/ui_") && shot.ends_with(".png") && shot.size() ==
              home.root().string().size() + 4 + 32 + 4) << shot;
  EXPECT_NE(value("ui_shot")["path"], shot);
  // The quote in this URL would end the shell string if it were not escaped, and touch would run
  // in the project.
  r = value("ui_shot", {{"path", "shots/p.png"}, {"url", "http://x/'; touch pwned; '"}});
  EXPECT_EQ(r["path"], (project / "shots/p.png").string());
  EXPECT_FALSE(fs::exists(project / "pwned"));
  // The option and its path stand inside one pair of quotes, so a path with spaces stays one
  // argument.
  EXPECT_NE(last_job().args["cmd"].get<std::string>().find(" '--screenshot=" + (project / "shots/p.png").string() + "' "),
            std::string::npos);
}

TEST_F(Workflow, FiniteElementHelpers) {
  EXPECT_EQ(value("fem_job_template"),
            (json{{"elements", json::array()}, {"loads", json::array()}, {"nodes", json::array()}, {"supports", json::array()}}));
  files["job.json"] = R"({"nodes":[],"elements":[],"supports":[],"loads":[]})";
  files["arr.json"] = "[1]";
  files["null.json"] = "null";
  EXPECT_EQ(value("fem_check", {{"path", "job.json"}}), (json{{"keys", {"elements", "loads", "nodes", "supports"}}, {"ok", true}}));
  // A file that parses but is no object is still ok; it just has no keys to list. The text null
  // and a missing file both give ok false, so the answer does not tell them apart.
  EXPECT_EQ(value("fem_summary", {{"path", "arr.json"}}), (json{{"keys", nullptr}, {"ok", true}}));
  for (const char* p : {"null.json", "missing.json"})
    EXPECT_EQ(value("fem_check", {{"path", p}}), (json{{"keys", nullptr}, {"ok", false}})) << p;

  json values = {3, -7.5, 2};
  // The dump is compared as text because json treats 3 and 3.0 as equal, and the results have to
  // be floating point. absmax is the larger of |3| and |-7.5|, so 7.5, while n stays an integer.
  EXPECT_EQ(fem_epure(&values).dump(), R"({"absmax":7.5,"max":3.0,"min":-7.5,"n":3})");
  values = {0};
  EXPECT_EQ(fem_epure(&values).dump(), R"({"absmax":0.0,"max":0.0,"min":0.0,"n":1})");
  // Numbers written as strings are not converted, so no values remain and the answer is an error
  // instead of a minimum of nothing.
  values = {"3", "x"};
  EXPECT_EQ(fem_epure(&values), (json{{"error", "нет values"}}));
  EXPECT_EQ(value("fem_epure"), (json{{"error", "нет values"}}));
  auto r = call("fem_epure", {{"values", "[1, 2]"}});  // the executor reads the declared array
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["n"], 2);

  value("fem_run", {{"solver", "solve it.py"}, {"job", "j'1.json"}});
  // Solver and job are quoted separately, so the space in the first and the quote in the second
  // each stay within one argument.
  EXPECT_EQ(last_job().args, (json{{"cmd", "python3 'solve it.py' 'j'\\''1.json'"}, {"cwd", project.string()},
                                   {"kind", "bash"}, {"timeout_ms", 600000}}));
}

// ---- readiness

TEST_F(Workflow, ReadinessLooksAndInstallsNothing) {
  hub->run_commands(true);
  // A PATH with python3, git and the shell's helpers, but no cargo.
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"python3", "git", "id"}) {
    proc::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", std::string("command -v ") + tool};
    auto c = proc::Child::spawn(o);
    ASSERT_TRUE(c);
    (*c)->wait_for(10s);
    // The path printed by the shell ends in a newline, which has to go before it can serve as a
    // link target.
    fs::create_symlink(std::string(core::trim((*c)->out())), bin / tool);
  }
  ScopedEnv path{"PATH", bin.string().c_str()};
  hub->answer("local_symbols", json{{"symbols", json::array()}});
  // The three names give one answer, and install is accepted without effect. env is the text the
  // command printed, still a string and not parsed. It lists the two tools on this PATH; cargo is
  // left out.
  for (const char* name : {"readiness_status", "readiness_global", "readiness_ensure"})
    EXPECT_EQ(value(name, {{"install", true}}), (json{{"env", R"([{"Name":"python3"},{"Name":"git"}])"}, {"symbols_ok", true}}))
        << name;
  hub->answer("local_symbols", json{{"error", "no index"}});
  EXPECT_EQ(value("readiness_status")["symbols_ok"], false);

  EXPECT_EQ(value("install_prereq", {{"tool", " git "}}), (json{{"found", true}, {"tool", "git"}}));
  EXPECT_EQ(value("install_prereq", {{"tool", "cargo"}}), (json{{"found", false}, {"tool", "cargo"}}));
  // The whole text is looked up as one name, so the part after the semicolon is not run and the
  // answer is simply not found.
  EXPECT_EQ(value("install_prereq", {{"tool", "x; touch pwned"}}), (json{{"found", false}, {"tool", "x; touch pwned"}}));
  EXPECT_FALSE(fs::exists(project / "pwned"));
  EXPECT_EQ(value("install_prereq")["found"], false);

  hub->set_no_client(true);
  // Without a client env is null instead of an empty list, so a check that did not run differs
  // from one that found nothing.
  EXPECT_EQ(value("readiness_status"), (json{{"env", nullptr}, {"symbols_ok", false}}));
  EXPECT_EQ(value("install_prereq", {{"tool", "git"}})["found"], false);
}

// ---- environment and bug reports

TEST_F(Workflow, EnvironmentReachesLaterChildrenOnly) {
  // The process id keeps the name apart from variables that may already be set where the tests
  // run.
  const std::string name = "QYX_T2_ENV_" + std::to_string(::getpid());
  EXPECT_EQ(value("env_variable", {{"name", name}}), (json{{"name", name}, {"value", ""}}));
  EXPECT_EQ(value("env_variable", {{"name", name}, {"value", "1"}}), (json{{"ok", true}}));
  // A blank value means read, not set, so the stored 1 comes back and stays. A variable can
  // therefore not be emptied with this tool.
  EXPECT_EQ(value("env_variable", {{"name", name}, {"value", "  "}}), (json{{"name", name}, {"value", "1"}}));
  EXPECT_EQ(value("env_variable", {{"name", name}, {"value", "2"}}), (json{{"ok", true}}));
  EXPECT_EQ(json::parse(read_text(home.data_dir() / "env.json")), (json{{name, "2"}}));
  EXPECT_EQ(core::env_get(name.c_str()), std::nullopt);  // the server's own environment is untouched
  proc::SpawnOptions o;
  // The child's own shell expands the name, so the output shows what it really received at its
  // start.
  o.argv = {"/bin/sh", "-c", "printf %s \"$" + name + "\""};
  auto c = proc::Child::spawn(o);
  ASSERT_TRUE(c);
  (*c)->wait_for(10s);
  EXPECT_EQ((*c)->out(), "2");
  EXPECT_EQ(proc::current_environment()[name], "2");

  // A credential keeps its value for the children, never in what is shown or stored.
  // Named apart from the real GITHUB_TOKEN: the overlay lasts for the whole test program.
  const std::string token = "QYX_T2_GITHUB_TOKEN_" + std::to_string(::getpid());
  // Guards the checks below: if this name did not count as a credential, they would test an
  // ordinary variable.
  ASSERT_TRUE(core::is_credential_name(token));
  EXPECT_EQ(value("env_variable", {{"name", token}, {"value", "ghp_secret"}}), (json{{"ok", true}}));
  EXPECT_EQ(value("env_variable", {{"name", token}}), (json{{"name", token}, {"value", "[REDACTED]"}}));
  EXPECT_EQ(json::parse(read_text(home.data_dir() / "env.json"))[token], "[REDACTED]");
  EXPECT_EQ(read_text(home.data_dir() / "env.json").find("ghp_secret"), std::string::npos);
  EXPECT_EQ(proc::child_env_value(token), "ghp_secret");

  for (const char* guarded : {"QYX_YOLO", "QYX_SANDBOX", "QYX_APPROVALS", "QYX_ALLOW_EXTERNAL", "QYX_FAULT_POINTS", "LD_PRELOAD"})
    EXPECT_EQ(value("env_variable", {{"name", guarded}, {"value", "1"}}),
              (json{{"error", "env_variable: переменная защищена"}, {"ok", false}}))
        << guarded;
  // The refused call must leave no overlay behind, so a child still gets exactly what the server's
  // own environment says.
  EXPECT_EQ(proc::child_env_value("QYX_YOLO"), core::env_get("QYX_YOLO"));
  // An equals sign would end the name early in a NAME=value entry, and a zero byte would cut the
  // string short. The explicit lengths keep the zero in the test data. A bad value gets the same
  // message as a bad name.
  const json bad[] = {{{"name", ""}, {"value", "1"}}, {{"name", "A=B"}, {"value", "1"}},
                      {{"name", std::string("A\0B", 3)}, {"value", "1"}}, {{"name", "OK_NAME"}, {"value", std::string("1\0", 2) + "2"}}};
  for (const json& args : bad)
    EXPECT_EQ(value("env_variable", args), (json{{"error", "env_variable: недопустимое имя"}, {"ok", false}})) << args.dump();
  // Two entries, the plain variable and the redacted token; none of the refused names was stored.
  EXPECT_EQ(json::parse(read_text(home.data_dir() / "env.json")).size(), 2u);
}

TEST_F(Workflow, BugReports) {
  // Listing is what happens without an action, and it creates no file.
  EXPECT_EQ(value("bug_reports"), json::object());
  EXPECT_FALSE(fs::exists(home.data_dir() / "bug_reports.json"));
  json first = value("bug_reports", {{"action", " add "}, {"text", "crash on save"}});
  // A report without text is still added. Each answer holds all the reports, so the count goes
  // from 1 to 2.
  json both = value("bug_reports", {{"action", "add"}});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(both.size(), 2u);
  for (const auto& [id, report] : both.items()) {
    // Ids are 8 lowercase hex digits and serve as keys of the stored object.
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(report["ts"].get<std::string>().ends_with("+00:00"));
  }
  EXPECT_EQ(both[first.begin().key()]["text"], "crash on save");
  // The action is trimmed but its case matters, so ADD adds nothing and the list comes back
  // unchanged.
  EXPECT_EQ(value("bug_reports", {{"action", "ADD"}, {"text", "x"}}), both);
  EXPECT_EQ(value("bug_reports", {{"action", "list"}}), both);

  fs::remove(home.data_dir() / "bug_reports.json");
  fs::create_directories(home.data_dir() / "bug_reports.json");
  json r = value("bug_reports", {{"action", "add"}, {"text", "x"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["error"].is_string()) << r.dump();
}

}  // namespace
}  // namespace qyx::tier2
