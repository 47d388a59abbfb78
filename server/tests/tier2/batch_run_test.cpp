// batch_preview and batch_apply on real git repositories: worktrees, steps, the commit, the run
// log, quoting, and the approval gate.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "common/core/time.hpp"
#include "server/tests/tier2/batch_fixture.hpp"
#include "tier2/batch_run.hpp"
#include "tools/approvals.hpp"

namespace qyx::tier2 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::Batch;
using qyx::testing::spec_yaml;
using qyx::testing::write_text;
namespace fs = std::filesystem;

// Runs batch_preview and batch_apply against a real git repository and checks both the JSON they
// return and what they leave behind. A spec built by args() goes through value() to the tool, the
// hub runs or fakes the resulting jobs, and git() then inspects the repository. The hub keeps its
// jobs in the order sent, and several checks index into that list, so a test that needs a clean
// list installs a new hub. ctx.hub must then be pointed at the same object, or the tool goes on
// talking to the old one.
TEST(BatchRunHelpers, StepLimitBranchAndWorktreeNames) {
  struct Case {
    json v;
    std::uint64_t want;
  };
  // Whole positive values are clamped to 1000..600000, so 50 becomes 1000 and 900000 becomes
  // 600000. A value of the wrong sort (-1, 2.5 or the string "5000") is not clamped but replaced
  // by the default, 120000.
  for (const Case& c : {Case{50, 1000}, Case{900000, 600000}, Case{-1, 120000}, Case{2.5, 120000}, Case{"5000", 120000},
                        Case{5000, 5000}})
    EXPECT_EQ(step_timeout_ms({{"timeout_ms", c.v}}), c.want) << c.v;
  EXPECT_EQ(step_timeout_ms(json::object()), 120000u);
  // The slug is lower-cased and loses Cyrillic letters, the exclamation mark and outer dashes.
  // When nothing is left, as with "Логи", the word "spec" takes its place. An underscore survives
  // and an inner space turns into a dash.
  EXPECT_TRUE(std::regex_match(batch_branch_name("Fix Логи!"), std::regex("batch/fix-[0-9a-f]{8}")));
  EXPECT_TRUE(std::regex_match(batch_branch_name("Логи"), std::regex("batch/spec-[0-9a-f]{8}")));
  EXPECT_TRUE(std::regex_match(batch_branch_name("-A_b c-"), std::regex("batch/a_b-c-[0-9a-f]{8}")));
  qyx::testing::ScopedEnv tmp("TMPDIR", "/var/tmp/");
  // The trailing slash of TMPDIR must not be doubled in the path.
  EXPECT_TRUE(std::regex_match(batch_worktree_path("qyx_batch_"), std::regex("/var/tmp/qyx_batch_[0-9a-f]{32}")));
  qyx::testing::ScopedEnv none("TMPDIR", nullptr);
  EXPECT_TRUE(std::regex_match(batch_worktree_path("qyx_apply_"), std::regex("/tmp/qyx_apply_[0-9a-f]{32}")));
}

// The base class is constructed before the repo member, so make_repo() can already use what the
// base sets up.
struct BatchRun : Batch {
  fs::path repo = make_repo();
  json args(const std::vector<std::string>& steps, const std::string& name = "Fix Логи!") {
    return {{"spec", spec_yaml(name, steps)}, {"repo", repo.string()}};
  }
  // Output comes back untrimmed and the exit status is dropped, which is why expected values end
  // in a newline.
  std::string git(const std::string& line) {
    std::string out;
    sh(repo, line, &out);
    return out;
  }
  // git lists one line per registered worktree and the main one is among them, so a single line
  // means the temporary tree is gone from git's records too. The status check shows that steps did
  // not touch the user's own checkout.
  void expect_only_main_tree(const std::string& status = "") {
    const std::string trees = git("git worktree list");
    EXPECT_EQ(std::count(trees.begin(), trees.end(), '\n'), 1) << trees;
    EXPECT_EQ(git("git status --porcelain"), status);
  }
};

TEST_F(BatchRun, PreviewShowsTheDiffAndLeavesNothingBehind) {
  json r = value("batch_preview", args({"echo y >> f.txt"}));
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_NE(r["diff"].get<std::string>().find("+y"), std::string::npos);
  // Comparing a character count with a byte size works here because this diff is plain ASCII.
  EXPECT_EQ(r["diff_chars"], r["diff"].get<std::string>().size());
  EXPECT_NE(r["diff_stat"].get<std::string>().find("f.txt"), std::string::npos);
  // The leading space belongs to the porcelain format: the change is in the work tree but not
  // staged. Trimming the output would lose it.
  EXPECT_EQ(r["files"], " M f.txt\n");
  EXPECT_EQ(r["version"], "5.4");
  EXPECT_EQ(r["name"], "Fix Логи!");
  EXPECT_EQ(r["steps"], json::array({"echo y >> f.txt"}));
  EXPECT_EQ(r["changeset"], "present");
  EXPECT_EQ(r["step_outputs"][0]["ok"], true);
  expect_only_main_tree();
  // The worktree is added before any step runs, and detached, so a preview creates no branch.
  const auto cmds = commands();
  const std::regex add("git -C '" + repo.string() + "' worktree add --detach '" + (dir / "tmp").string() +
                       "/qyx_batch_[0-9a-f]{32}' HEAD");
  EXPECT_TRUE(std::regex_match(cmds.front(), add)) << cmds.front();
  // Job 0 is the worktree command, so job 1 is the first step. Without a timeout_ms argument the
  // step gets the default limit.
  EXPECT_EQ(hub->jobs()[1].args["kind"], "cmd");
  EXPECT_EQ(hub->jobs()[1].args["timeout_ms"], 120000);

  // A long diff is cut to 20000 characters (here two bytes each).
  json big = value("batch_preview", args({"printf '\\320\\266%.0s' $(seq 25000) > f.txt"}));
  // printf repeats its format once per number from seq and prints the number itself with zero
  // width, so the file becomes one line of 25000 letters.
  ASSERT_EQ(big["ok"], true) << big["step_outputs"];
  EXPECT_EQ(big["diff_chars"], 20000);
  EXPECT_EQ(big["diff"].get<std::string>().size() > 20000, true);
  expect_only_main_tree();
}

TEST_F(BatchRun, AFailedStepStopsTheRunAndCleansUp) {
  for (const char* tool : {"batch_preview", "batch_apply"}) {
    json a = args({"echo y >> f.txt", "exit 1", "touch later"});
    a["confirm"] = true;
    // Lies below the minimum, so the step job is expected to carry 1000 instead.
    a["timeout_ms"] = 50;
    json r = value(tool, a);
    EXPECT_EQ(r["ok"], false) << tool;
    EXPECT_EQ(r["stage"], "step");
    // The index is zero-based: "exit 1" is the second of three steps. The failed step is still
    // recorded, which gives two outputs, and the third step is not sent.
    EXPECT_EQ(r["step_index"], 1);
    ASSERT_EQ(r["step_outputs"].size(), 2u);
    EXPECT_EQ(r["step_outputs"][1]["ok"], false);
    EXPECT_EQ(r["step_outputs"][1]["step"], "exit 1");
    EXPECT_EQ(r["validation"]["ok"], true);
    // Jobs 0, 1 and 2 are the worktree command, the first step and the failing step.
    EXPECT_EQ(hub->jobs()[2].args["timeout_ms"], 1000);
    expect_only_main_tree();
    for (const auto& c : commands()) EXPECT_EQ(c.find("touch later"), std::string::npos);
    // The second tool needs a job list that starts at zero, so the hub is replaced. A new hub has
    // none of the earlier setup; command running and the file responder must be installed again.
    hub = std::make_shared<qyx::testing::ScriptedHub>();
    hub->run_commands(true);
    hub->respond("local_fs", qyx::testing::disk_fs);
    ctx.hub = hub;
  }
  EXPECT_EQ(value("batch_preview", args({"echo y >> f.txt", "exit 1"}))["step"], "exit 1");
  // Covers the batch_apply pass of the loop as well, since all passes share one repository: a
  // failed step must leave no branch.
  EXPECT_EQ(git("git branch --list 'batch/*'"), "");
}

TEST_F(BatchRun, StepSuccessIsOkTrueAndCodeZeroOrNoCode) {
  hub->run_commands(false);
  std::size_t n = 0;
  // Git commands arrive with kind "bash" and succeed; anything else is a step. The first step
  // answers without a code and passes, the second answers ok with code 3 and fails, so the run
  // stops at index 1 before "c".
  hub->respond("local_exec", [&](const json& a) -> std::expected<json, std::string> {
    if (a["kind"] == "bash") return json{{"code", 0}, {"ok", true}, {"stdout", ""}};
    return ++n == 1 ? json{{"ok", true}} : json{{"code", 3}, {"ok", true}};
  });
  json r = value("batch_preview", args({"a", "b", "c"}));
  EXPECT_EQ(r["stage"], "step");
  EXPECT_EQ(r["step_index"], 1);
  hub->set_no_client(true);
  r = value("batch_preview", args({"a"}));
  // Adding the worktree is the first job, so a missing client shows up at that stage, and the
  // hub's error text becomes a result with ok false.
  EXPECT_EQ(r["stage"], "worktree");
  EXPECT_EQ(r["result"], (json{{"error", qyx::testing::ScriptedHub::kNoClient}, {"ok", false}}));
}

TEST_F(BatchRun, ApplyNeedsTheBooleanConfirmAndARepo) {
  const json needs{{"message", "batch_apply меняет git branch; повтори с confirm:true"}, {"needs_confirm", true}, {"ok", false}};
  // A null here stands for leaving the key out. The string "true" is refused like the other two,
  // since just the JSON boolean counts.
  for (const json& c : {json(), json(false), json("true")}) {
    json a = {{"path", "spec.yaml"}};
    if (!c.is_null()) a["confirm"] = c;
    EXPECT_EQ(value("batch_apply", a), needs) << c;
  }
  // The spec was given as a path, so an empty job list shows that the gate comes before the spec
  // is even read.
  EXPECT_TRUE(hub->jobs().empty());
  // With no repo argument the project path is the fallback; emptying it leaves neither.
  ctx.project_path = "";
  EXPECT_EQ(value("batch_apply", {{"confirm", true}, {"spec", spec_yaml("n", {"true"})}}),
            (json{{"error", "batch_apply: нужен repo"}, {"ok", false}}));
  // There is still no repo here, yet the answer is about the spec: validation comes before the
  // repo check.
  EXPECT_EQ(value("batch_apply", {{"confirm", true}, {"spec", "name: n\n"}})["stage"], "validate");
}

TEST_F(BatchRun, ApplyCommitsOnANewBranchAndRecordsTheRun) {
  // A damaged log is replaced by the new entry alone.
  write_text(repo / ".qyx/batch_runs.json", "{oops");
  json a = args({"echo y >> f.txt"});
  a["confirm"] = true;
  json r = value("batch_apply", a);
  ASSERT_EQ(r["ok"], true) << r;
  const std::string branch = r["branch"];
  EXPECT_TRUE(std::regex_match(branch, std::regex("batch/fix-[0-9a-f]{8}"))) << branch;
  EXPECT_EQ(r["version"], "5.2-local");
  EXPECT_EQ(r["commit"]["ok"], true);
  EXPECT_NE(r["diff_stat"].get<std::string>().find("f.txt"), std::string::npos);
  // The subject keeps the full name, although the branch slug dropped part of it.
  EXPECT_EQ(git("git log -1 --format='%an <%ae>|%s' " + branch), "qyx <qyx@localhost>|batch: Fix Логи!\n");
  EXPECT_EQ(git("git show " + branch + ":f.txt"), "x\ny\n");
  // The run log is the one trace in the main checkout. The edit to f.txt exists on the new branch
  // alone.
  expect_only_main_tree("?? .qyx/\n");
  json log = json::parse(qyx::testing::read_text(repo / ".qyx/batch_runs.json"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["branch"], branch);
  // The log stores the short hash without git's trailing newline, so the newline is added back to
  // compare.
  EXPECT_EQ(log[0]["commit"].get<std::string>() + "\n", git("git rev-parse --short " + branch));
  EXPECT_EQ(log[0]["status"], "applied");
  EXPECT_EQ(log[0]["repo"], repo.string());
  EXPECT_EQ(log[0]["name"], "Fix Логи!");
  EXPECT_TRUE(core::parse_rfc3339(log[0]["ts"].get<std::string>())) << log[0]["ts"];

  // Fifty entries stay fifty: the oldest goes.
  json full = json::array();
  for (int i = 0; i < 50; ++i) full.push_back({{"name", "old" + std::to_string(i)}});
  write_text(repo / ".qyx/batch_runs.json", full.dump());
  // The same spec is applied a second time while the first branch still exists; the hex suffix is
  // what sets the two branch names apart.
  ASSERT_EQ(value("batch_apply", a)["ok"], true);
  log = json::parse(qyx::testing::read_text(repo / ".qyx/batch_runs.json"));
  EXPECT_EQ(log.size(), 50u);
  // 50 old entries plus the new one make 51, so old0 is dropped and old1 moves to the front.
  EXPECT_EQ(log[0]["name"], "old1");
  EXPECT_EQ(log[49]["name"], "Fix Логи!");
}

TEST_F(BatchRun, TheNameReachesTheCommitAsTextOnly) {
  // The step changes no file, yet a commit is expected, so apply must be able to commit an empty
  // change.
  json a = args({"true"}, "a\"$(touch pwned)\"`touch pwned2`$HOME");
  a["confirm"] = true;
  json r = value("batch_apply", a);
  ASSERT_EQ(r["ok"], true) << r;
  // Double quotes become single quotes. The command substitution, the backticks and $HOME must
  // arrive unexpanded.
  EXPECT_EQ(git("git log -1 --format=%s " + r["branch"].get<std::string>()),
            "batch: a'$(touch pwned)'`touch pwned2`$HOME\n");
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_TRUE(e.path().filename() != "pwned" && e.path().filename() != "pwned2") << e.path();
}

TEST_F(BatchRun, AFailedCommitRecordsNoRun) {
  // A pre-commit hook that refuses every commit.
  write_text(repo / ".git/hooks/pre-commit", "#!/bin/sh\nexit 1\n");
  // Git ignores a hook that is not executable. Linked worktrees share the hooks of the main
  // repository, so this one also fires for the commit in the temporary tree.
  fs::permissions(repo / ".git/hooks/pre-commit", fs::perms::owner_all);
  json a = args({"echo y >> f.txt"});
  a["confirm"] = true;
  json r = value("batch_apply", a);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["commit"]["ok"], false);
  EXPECT_FALSE(fs::exists(repo / ".qyx/batch_runs.json"));
  // The branch outlives the failed commit, and the result names it.
  EXPECT_NE(git("git branch --list " + r["branch"].get<std::string>()), "");
}

TEST_F(BatchRun, WithApprovalsTheUserDecidesBeforeAnythingRuns) {
  qyx::testing::ScopedEnv on("QYX_APPROVALS", "1");
  json a = args({"echo y >> f.txt"});
  a["confirm"] = true;
  // The call blocks until someone decides, so it runs on its own thread while this one plays the
  // user. The arguments are captured by reference and must not change before get() returns.
  auto refused = std::async(std::launch::async, [&] { return value("batch_apply", a); });
  auto ev = take_event(events_rx, 20s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "approval");
  json data = json::parse(ev->data);
  EXPECT_EQ(data["reason"], "batch_apply: git branch + commit");
  // The token from the event ties the decision to the waiting call.
  EXPECT_TRUE(tools::decide_approval(data["token"], false));
  EXPECT_EQ(refused.get(), (json{{"error", "отклонено пользователем: batch_apply: git branch + commit"}, {"ok", false}}));
  EXPECT_EQ(hub->count("local_exec"), 0u);
  // Nobody answers an approval from here on, so this call can finish only if yolo skips the
  // question.
  ctx.yolo = true;
  EXPECT_EQ(value("batch_apply", a)["ok"], true);
}

TEST_F(BatchRun, UnderTheSandboxTheWorktreeMustLieInTheProject) {
  qyx::testing::ScopedEnv on("QYX_SANDBOX", "1");
  EXPECT_EQ(value("batch_preview", args({"echo y >> f.txt"}))["ok"], true);  // TMPDIR is inside
  qyx::testing::ScopedEnv outside("TMPDIR", "/var/tmp");
  // A new hub starts with an empty job list, so the last check proves that the path is refused
  // before anything is sent.
  hub = std::make_shared<qyx::testing::ScriptedHub>();
  ctx.hub = hub;
  for (const char* tool : {"batch_preview", "batch_apply"}) {
    json a = args({"echo y >> f.txt"});
    a["confirm"] = true;
    json r = value(tool, a);
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("sandbox: путь вне проекта: /var/tmp/qyx_")) << r;
  }
  EXPECT_TRUE(hub->jobs().empty());
}

}  // namespace
}  // namespace qyx::tier2
