/*
 * Runs the steps of a checked spec in a temporary git worktree beside the user's checkout, with
 * commands sent to the client as jobs. Preview and apply share one path: check the spec, settle
 * the repository, test both folders against the sandbox, add the worktree, run the steps up to the
 * first failure, read the results with git, remove the worktree. Preview keeps only the diff,
 * while apply commits on a new branch and adds the run to a log in the repository. Results have to
 * be read before the worktree goes, because those git commands run inside it.
 */
#include "tier2/batch_run.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/core/ids.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "tier2/batch_spec.hpp"
#include "tools/approvals.hpp"
#include "tools/client_jobs.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/sandbox.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;
using tools::shell_quote;

constexpr std::size_t kDiffChars = 20000;
// The log is cut from the front, so the newest 50 runs stay.
constexpr std::size_t kRunLogMax = 50;
constexpr const char* kCommitter = "qyx@localhost";

// A missing "stdout" stays null in the result, where stdout_text would make it an empty string.
json stdout_or_null(const json& answer) {
  const json* out = json_get(answer, "stdout");
  return out ? *out : json();
}

// What both tools do first: the spec and its check, then the repository folder.
struct Started {
  json validation;
  std::string repo;
  // When this is set it is the finished answer of the tool, and `repo` has not been filled in.
  std::optional<json> failed;
};

// A text that can't be read as a YAML mapping gives a bare "error"; a mapping with missing fields
// gives stage "validate" together with its list of errors. No git command has run at this point,
// so the callers can return `failed` without cleaning up.
Started common_start(const T2Call& call) {
  Started s;
  auto checked = batch_spec_check(resolve_spec_text(call));
  if (!checked) {
    s.failed = json{{"error", std::move(checked.error())}, {"ok", false}};
    return s;
  }
  if (!(*checked)["ok"].get<bool>()) {
    s.failed = json{{"ok", false}, {"stage", "validate"}, {"validation", std::move(*checked)}};
    return s;
  }
  s.validation = std::move(*checked);
  s.repo = batch_repo(call);
  return s;
}

// The sandbox's refusal of the repository or the worktree: the worktree line runs inside the
// project but writes wherever it is told.
std::optional<json> outside_project(const T2Call& call, std::initializer_list<std::string_view> paths) {
  for (std::string_view p : paths)
    if (!tools::path_inside_project(p, call.ctx.project_path))
      return json{{"error", "sandbox: путь вне проекта: " + std::string(p)}, {"ok", false}};
  return std::nullopt;
}

// The failing step's own answer is kept too: if the second of three steps fails, `outputs` holds
// two entries and `failed_at` is 1.
struct Steps {
  json outputs = json::array();
  std::optional<std::size_t> failed_at;
};

// The steps in order in the worktree, up to the first that fails.
Steps run_steps(const T2Call& call, const json& validation, const std::string& worktree) {
  Steps s;
  const std::uint64_t limit = step_timeout_ms(call.args);
  const json& steps = validation["steps"];
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string step = steps[i].get<std::string>();
    json answer = shell_job(call, worktree, step, limit);
    // Taken before `answer` is moved into the outputs on the next line.
    const bool ok = job_succeeded(answer);
    s.outputs.push_back(json{{"index", i}, {"ok", ok}, {"result", std::move(answer)}, {"step", step}});
    if (!ok) {
      s.failed_at = i;
      break;
    }
  }
  return s;
}

void remove_worktree(const T2Call& call, const std::string& repo, const std::string& worktree) {
  remove_git_worktree(call.ctx, repo, worktree, call.stop);
}

// Reads the whole log, appends and writes it back, oldest run first. With 50 runs stored the new
// one makes 51, and one is erased at the front. The answer to the write is dropped, so a log that
// can't be written doesn't turn an applied batch into a failed one.
void record_run(const T2Call& call, const std::string& repo, json run) {
  json log = read_run_log(call, repo);
  log.push_back(std::move(run));
  if (log.size() > kRunLogMax) log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - kRunLogMax));
  (void)batch_job(call, "local_fs", json{{"action", "write"}, {"content", log.dump()}, {"path", run_log_path(repo)}});
}

std::string commit_message(std::string_view name) {
  std::string msg = "batch: " + std::string(name);
  std::replace(msg.begin(), msg.end(), '"', '\'');
  return msg;
}

}  // namespace

std::uint64_t step_timeout_ms(const json& args) {
  auto v = tools::arg_u64(args, "timeout_ms");
  if (!v) return 120000;
  return std::clamp<std::uint64_t>(*v, 1000, 600000);
}

// `slug` is a view into `mapped`, which therefore has to be a named local. The random tail gives
// each run of the same spec its own branch, as `git worktree add -b` fails on a branch that
// exists.
std::string batch_branch_name(std::string_view name) {
  const std::string mapped = slug_chars_ascii(core::ascii_lower(name));
  std::string_view slug = mapped;
  while (slug.starts_with('-')) slug.remove_prefix(1);
  while (slug.ends_with('-')) slug.remove_suffix(1);
  return "batch/" + std::string(slug.empty() ? "spec" : slug) + "-" + core::uuid_v4_hex().substr(0, 8);
}

// Trailing slashes are folded into one: a TMPDIR of "/var/tmp//" gives "/var/tmp/" before the
// prefix, and "/" alone survives because the loop stops at one character. A blank TMPDIR counts as
// unset.
std::string batch_worktree_path(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  std::string base = env && !core::trim(env).empty() ? env : "/tmp";
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  if (!base.ends_with('/')) base += '/';
  return base + std::string(prefix) + core::uuid_v4_hex();
}

// With approvals off or yolo on it returns at once without asking. Otherwise it blocks until the
// user decides; a refusal leaves the switch and becomes the error below.
std::optional<json> batch_approval(const T2Call& call, const std::string& reason) {
  if (!tools::env_flag_is_one("QYX_APPROVALS") || tools::effective_yolo(call.ctx)) return std::nullopt;
  switch (tools::wait_for_approval(call.name, call.args, reason, call.ctx.events, call.stop)) {
    case tools::ApprovalDecision::Allowed:
      return std::nullopt;
    case tools::ApprovalDecision::Stopped:
      throw BatchStopped{};
    case tools::ApprovalDecision::Refused:
      break;
  }
  return json{{"error", "отклонено пользователем: " + reason}, {"ok", false}};
}

json batch_preview(const T2Call& call) {
  Started s = common_start(call);
  if (s.failed) return std::move(*s.failed);
  const std::string worktree = batch_worktree_path("qyx_batch_");
  if (auto refused = outside_project(call, {s.repo, worktree})) return std::move(*refused);
  // --detach checks out HEAD without creating a branch, so there is no branch to delete
  // afterwards.
  json added = git_line(call, s.repo,
                        "git -C " + shell_quote(s.repo) + " worktree add --detach " + shell_quote(worktree) + " HEAD",
                        120000);
  if (!job_succeeded(added))
    return json{{"ok", false}, {"repo", s.repo}, {"result", std::move(added)}, {"stage", "worktree"}};
  Steps steps = run_steps(call, s.validation, worktree);
  if (steps.failed_at) {
    remove_worktree(call, s.repo, worktree);
    const std::size_t i = *steps.failed_at;
    // Braced initializers are evaluated left to right, so the step is copied out of `validation`
    // before the last entry moves it away.
    return json{{"ok", false},
                {"stage", "step"},
                {"step", s.validation["steps"][i]},
                {"step_index", i},
                {"step_outputs", std::move(steps.outputs)},
                {"validation", std::move(s.validation)}};
  }
  // `git diff` compares the worktree with the index, so a new file that a step created but didn't
  // add is absent from the diff and the stat and appears only in the status list.
  const json diff = git_line(call, worktree, "git diff -- .", 60000);
  const json stat = git_line(call, worktree, "git diff --stat", 60000);
  const json files = git_line(call, worktree, "git status --porcelain", 60000);
  remove_worktree(call, s.repo, worktree);
  const std::string diff_text(core::utf8_prefix(stdout_text(diff), kDiffChars));
  // Counted after the cut, so this is the length of the returned text and not of the whole diff.
  const std::size_t diff_chars = core::utf8_length(diff_text);
  return json{{"changeset", s.validation["changeset"]},
              {"diff", diff_text},
              {"diff_chars", diff_chars},
              {"diff_stat", stdout_or_null(stat)},
              {"files", stdout_text(files)},
              {"name", s.validation["name"]},
              {"ok", true},
              {"repo", s.repo},
              {"step_outputs", std::move(steps.outputs)},
              {"steps", s.validation["steps"]},
              {"version", "5.4"}};
}

json batch_apply(const T2Call& call) {
  const json* confirm = json_get(call.args, "confirm");
  // Only the boolean true counts; "true" as a string or 1 is answered with needs_confirm before
  // the client is asked for anything.
  if (!confirm || !confirm->is_boolean() || !confirm->get<bool>())
    return json{{"message", "batch_apply меняет git branch; повтори с confirm:true"},
                {"needs_confirm", true},
                {"ok", false}};
  Started s = common_start(call);
  if (s.failed) return std::move(*s.failed);
  // batch_repo already falls back to the project folder, so this stops a call that has neither.
  if (core::trim(s.repo).empty()) return json{{"error", "batch_apply: нужен repo"}, {"ok", false}};

  const std::string name = s.validation["name"].get<std::string>();
  const std::string branch = batch_branch_name(name);
  const std::string worktree = batch_worktree_path("qyx_apply_");
  if (auto refused = outside_project(call, {s.repo, worktree})) return std::move(*refused);
  // The user is asked last, once the spec and the paths have passed, and before the first command
  // that changes the repository.
  if (auto refused = batch_approval(call, "batch_apply: git branch + commit")) return std::move(*refused);
  json added = git_line(call, s.repo,
                        "git -C " + shell_quote(s.repo) + " worktree add -b " + shell_quote(branch) + " " +
                            shell_quote(worktree) + " HEAD",
                        120000);
  if (!job_succeeded(added))
    return json{{"branch", branch}, {"ok", false}, {"result", std::move(added)}, {"stage", "worktree"}};
  Steps steps = run_steps(call, s.validation, worktree);
  if (steps.failed_at) {
    // The order matters: git refuses to delete a branch that is checked out in a worktree. -D is
    // used because it deletes the branch without checking that it was merged.
    remove_worktree(call, s.repo, worktree);
    (void)git_line(call, s.repo, "git branch -D " + shell_quote(branch), 30000);
    return json{{"branch", branch},
                {"ok", false},
                {"stage", "step"},
                {"step_index", *steps.failed_at},
                {"step_outputs", std::move(steps.outputs)},
                {"validation", std::move(s.validation)}};
  }
  // The message and the address are single-quoted: the shell expands nothing inside them.
  json commit = shell_job(call, worktree,
                          std::string(tools::kStageWorkTree) + " && git -c user.name=qyx -c user.email=" + shell_quote(kCommitter) +
                              " commit -m " + shell_quote(commit_message(name)) +
                              " --allow-empty && git rev-parse --short HEAD",
                          60000);
  const json* commit_ok = json_get(commit, "ok");
  const bool committed = commit_ok && commit_ok->is_boolean() && commit_ok->get<bool>();
  // Asked for separately because `git commit` prints its own summary, so the output of the chained
  // command is more than the bare id.
  const std::string commit_id(core::trim(stdout_text(git_line(call, worktree, "git rev-parse --short HEAD", 30000))));
  // A commit that failed is no applied run.
  if (committed)
    record_run(call, s.repo,
               json{{"branch", branch},
                    {"commit", commit_id},
                    {"name", name},
                    {"repo", s.repo},
                    {"status", "applied"},
                    {"ts", core::now_rfc3339()}});
  // After the commit HEAD~1 is its parent, so the stat covers what the commit brought in, and the
  // status list shows what it left out.
  const json stat = git_line(call, worktree, "git diff HEAD~1 --stat", 60000);
  const json files = git_line(call, worktree, "git status --porcelain", 60000);
  remove_worktree(call, s.repo, worktree);
  return json{{"branch", branch},
              {"commit", std::move(commit)},
              {"diff_stat", stdout_or_null(stat)},
              {"files", stdout_or_null(files)},
              {"ok", committed},
              {"step_outputs", std::move(steps.outputs)},
              {"steps", s.validation["steps"]},
              {"version", "5.2-local"}};
}

}  // namespace qyx::tier2
