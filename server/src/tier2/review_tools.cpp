/*
 * Sums up a set of changes and judges whether the project passes its type check. The tools fetch
 * git's output and the check's answer from the client one step after another, and a stopped step
 * ends the whole request. A git line that merely fails becomes empty text, which then reads as no
 * entries. Sorting paths into kinds and rating the risk depend only on the text passed in, so they
 * can be called without a client.
 */
#include "tier2/review_tools.hpp"

#include <set>
#include <utility>
#include <vector>

#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "context/enrich_facts.hpp"
#include "packs/pack_shared.hpp"
#include "tier2/command_words.hpp"
#include "tools/client_jobs.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

constexpr std::size_t kListedEntries = 20;
// Compared with the full number of entries, not with the shorter list in the reply: 26 entries are
// wide, 25 are not.
constexpr std::size_t kWideDiff = 26;
constexpr std::size_t kStatChars = 2500;
// These bound the search for affected files: 20 changed files are asked about, up to 10 results
// are requested for each, and the reply holds at most 40.
constexpr std::size_t kChangedAsked = 20, kDependentsEach = 10, kImpactedKept = 40;

// The output of one git line run in the project; "" when the run failed. Nothing when stopped.
std::optional<std::string> git_output(const T2Call& call, const std::string& line, std::uint64_t timeout_ms) {
  auto answer = tools::run_command_on_client(call.ctx, call.ctx.project_path, line, timeout_ms, call.stop, call.name);
  if (!answer) return std::nullopt;
  return stdout_of(*answer);
}

// For a binary file git prints "-" instead of a number; it does not parse and counts as 0 lines.
std::uint64_t numstat_count(std::string_view field) { return core::parse_unsigned(field, UINT64_MAX).value_or(0); }

// Empty fields are kept, so positions stay fixed: two tabs in a row give an empty field between
// them, and a line without tabs gives one field. The views point into `line` and must not outlive
// its text.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const auto tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) return out;
    at = tab + 1;
  }
}

tools::ArmReply cross_check_brief(const T2Call& call) {
  const std::string from = tools::arg_str(call.args, "from"), to = tools::arg_str(call.args, "to");
  if (option_like(from) || option_like(to)) return tools::ArmReply::done(bad_revision(call.name));
  // With no `from` the last commit is taken and `to` is ignored; from "a1" without `to` gives
  // "a1..HEAD".
  const std::string range = from.empty() ? "HEAD~1..HEAD" : from + ".." + (to.empty() ? "HEAD" : to);
  const std::string quoted = tools::shell_quote(range);
  auto numstat = git_output(call, "git diff --numstat " + quoted, 60000);
  if (!numstat) return tools::ArmReply::stopped();
  // Empty output means either no changes in the range or a failed command, as in a repository with
  // a single commit, where HEAD~1 does not exist. The unstaged changes of the working tree are
  // then counted instead.
  if (core::trim(*numstat).empty()) {
    numstat = git_output(call, "git diff --numstat", 60000);
    if (!numstat) return tools::ArmReply::stopped();
  }
  auto status = git_output(call, "git status --porcelain", 30000);
  if (!status) return tools::ArmReply::stopped();
  auto stat = git_output(call, "git diff --stat " + quoted, 30000);
  if (!stat) return tools::ArmReply::stopped();
  return tools::ArmReply::done(change_brief(*numstat, *status, *stat, range));
}

// The type check's answer, {"error": text} when it could not run; nothing when stopped.
std::optional<json> project_check(const T2Call& call) {
  return tools::client_job_value("local_check_project", json{{"path", call.ctx.project_path}}, call.ctx, call.stop,
                                 call.name);
}

tools::ArmReply cross_check_verdict(const T2Call& call) {
  auto check = project_check(call);
  if (!check) return tools::ArmReply::stopped();
  const auto errors = core::count_member(*check, "errors");
  // An answer without a usable error count is taken as one error, so a check that could not run
  // leads to "fail" and not to a pass.
  const std::uint64_t type_errors = errors.value_or(1);
  auto status = git_output(call, "git status --porcelain", 30000);
  if (!status) return tools::ArmReply::stopped();
  std::uint64_t changed = 0;
  // Each nonblank status line is one changed entry, untracked ones included, so this number can
  // exceed the files named by the diff below.
  for (std::string_view line : packs::split_lines(*status)) changed += !core::trim(line).empty();
  auto names = git_output(call, "git diff --name-only", 30000);
  if (!names) return tools::ArmReply::stopped();

  std::vector<std::string> changed_files;
  for (std::string_view line : packs::split_lines(*names)) {
    if (changed_files.size() == kChangedAsked) break;
    changed_files.emplace_back(line);
  }
  // Built in full before the search, so that a changed file is left out of the impacted list even
  // if its own turn comes later.
  const std::set<std::string> changed_set(changed_files.begin(), changed_files.end());
  std::set<std::string> seen;
  json impacted = json::array();
  for (const std::string& file : changed_files) {
    if (impacted.size() == kImpactedKept) break;
    for (std::string& dep : context::file_deps_and_dependents(call.ctx.project_path, core::trim(file), kDependentsEach)) {
      // Tested again here because one file's results can fill the list midway.
      if (impacted.size() == kImpactedKept) break;
      // A file reached from several changed files is listed once: insert reports false on the
      // second meeting.
      if (changed_set.contains(dep) || !seen.insert(dep).second) continue;
      impacted.push_back(std::move(dep));
    }
  }
  // Type errors outweigh the rest: 2 errors and no changes give "fail", 0 errors and no changes
  // "pass_no_changes", 0 errors and 3 changes "pass".
  const char* verdict = type_errors != 0 ? "fail" : changed == 0 ? "pass_no_changes" : "pass";
  // Taken out before `check` is moved into the reply.
  json engine = member_or_null(*check, "engine");
  return tools::ArmReply::done(json{{"changed_files", changed},
                                    {"check", std::move(*check)},
                                    {"engine", std::move(engine)},
                                    {"impacted", std::move(impacted)},
                                    {"ok", true},
                                    {"type_errors", type_errors},
                                    {"verdict", verdict}});
}

tools::ArmReply precheck(const T2Call& call) {
  auto check = project_check(call);
  if (!check) return tools::ArmReply::stopped();
  const json* errors = json_get(*check, "errors");
  // Passes only on an integer 0; a missing count or one of another type is not ok.
  const bool ok = errors && errors->is_number_integer() && errors->get<std::int64_t>() == 0;
  return tools::ArmReply::done(json{{"ok", ok}, {"type_errors", errors ? *errors : json()}});
}

}  // namespace

// The first match wins, so the order of the tests decides: "tests/auth.py" is a test,
// "docs/auth.md" is security and not docs. The words are sought in the whole path, so folder names
// count too.
std::string change_kind(std::string_view path) {
  const std::string p = core::unicode_lower(path);
  if (core::contains(p, "test") || core::contains(p, "spec")) return "test";
  if (core::contains(p, "migrat") || p.ends_with(".sql")) return "migration";
  if (core::contains(p, "auth") || core::contains(p, "security") || core::contains(p, "permission")) return "security";
  if (p.ends_with(".md")) return "docs";
  if (core::contains(p, "lock") || core::contains(p, "generated")) return "generated";
  return "code";
}

// Expects the raw output of the three git commands. Files from the diff come first and untracked
// ones after them, and both share one running total that feeds the summary and the risk.
json change_brief(std::string_view numstat, std::string_view status, std::string_view stat, const std::string& range) {
  json files = json::array();
  std::uint64_t add = 0, del = 0, total = 0, tests = 0, risky = 0, code = 0;
  // Only the listed entries are built: a change set may have many thousands.
  auto keep = [&](std::uint64_t a, std::uint64_t d, std::string_view kind, std::string_view path) {
    // The total grows for each entry, even when it is not stored: 30 files give 20 listed entries
    // and a total of 30.
    if (total++ < kListedEntries) files.push_back(json{{"add", a}, {"del", d}, {"kind", kind}, {"path", path}});
  };
  for (std::string_view line : packs::split_lines(numstat)) {
    const auto fields = split_tabs(line);
    // A line without two counts and a path is passed over and does not enter the total.
    if (fields.size() < 3) continue;
    const std::uint64_t a = numstat_count(fields[0]), d = numstat_count(fields[1]);
    const std::string kind = change_kind(fields[2]);
    tests += kind == "test";
    risky += kind == "migration" || kind == "security";
    code += kind == "code";
    add += a;
    del += d;
    keep(a, d, kind, fields[2]);
  }
  // The diff does not show untracked files, so they are taken from the status lines. They raise
  // the total but not the test, code or risk counts, so a new untracked test file does not lower
  // the risk.
  for (std::string_view line : packs::split_lines(status))
    if (line.size() >= 3 && line.starts_with("?? ")) keep(0, 0, "untracked", core::trim(line.substr(3)));

  // One migration file is enough for "high", as are 25 diff entries plus one untracked file. Code
  // without a test file gives "medium"; code with one, or docs alone, gives "low".
  const char* risk = risky > 0 || total >= kWideDiff ? "high" : code > 0 && tests == 0 ? "medium" : "low";
  json notes = json::array();
  if (tests == 0 && code > 0) notes.push_back("код изменён без тестов");
  if (risky > 0) notes.push_back("затронуты security/migration файлы: " + std::to_string(risky));
  if (total >= kWideDiff) notes.push_back("очень широкий diff");
  return json{{"files", std::move(files)},
              {"notes", std::move(notes)},
              {"ok", true},
              {"range", range},
              {"risk", risk},
              {"stat", std::string(core::utf8_prefix(stat, kStatChars))},
              {"summary", {{"add", add}, {"del", del}, {"files", total}, {"tests", tests}}}};
}

tools::ArmReply review_tool(const T2Call& call) {
  const std::string_view name = call.name;
  if (name == "cross_check_brief") return cross_check_brief(call);
  if (name == "cross_check_verdict") return cross_check_verdict(call);
  if (name == "precheck") return precheck(call);
  return tools::ArmReply::not_mine();
}

}  // namespace qyx::tier2
