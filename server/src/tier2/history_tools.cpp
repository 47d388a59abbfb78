/*
 * Turns a tool name and its arguments into one shell line with a time limit, then runs that line
 * in the project folder on the client. Building is separate from running: the builder yields
 * nothing for a foreign name, an error object for a refused revision, or the line. The commit
 * listing between two revisions has its answer reshaped; the other tools hand on the command's
 * answer as it is.
 */
#include "tier2/history_tools.hpp"

#include <filesystem>
#include <utility>

#include "common/core/json_value.hpp"
#include "tier2/command_words.hpp"
#include "tools/client_jobs.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

// The runner the server sees the project use: cargo for a crate, else pytest.
std::string test_line(const std::string& project) {
  // The error_code keeps a failed lookup from throwing; it then counts as no crate, and pytest is
  // chosen. An empty project is ruled out first, since the path would otherwise be looked up in
  // the server's current folder.
  std::error_code ec;
  const bool crate = !project.empty() && std::filesystem::is_regular_file(std::filesystem::path(project) / "Cargo.toml", ec);
  return crate ? "cargo test --quiet" : "python3 -m pytest -q";
}

}  // namespace

std::optional<std::expected<HistoryLine, json>> history_line(std::string_view tool, const json& args,
                                                             const std::string& project) {
  if (tool == "git_log_diff") {
    const std::string path = tools::arg_str(args, "path");
    std::string line = "git log -p -n " + std::to_string(core::count_member(args, "limit").value_or(3));
    // After "--" git reads the word as a path, even when it begins with a dash or equals a branch
    // name.
    if (!path.empty()) line += " -- " + tools::shell_quote(path);
    return HistoryLine{std::move(line), 120000};
  }
  if (tool == "git_diff_search") {
    const std::string rev = tools::arg_str(args, "rev");
    // Quoting only shields the word from the shell; git would still take a leading dash as an
    // option, so the revision is checked before the line is built.
    if (option_like(rev)) return std::unexpected(bad_revision(tool));
    // -G takes the next word as its pattern, so a query beginning with "-" stays a pattern.
    return HistoryLine{"git diff -G " + tools::shell_quote(tools::arg_str(args, "query")) + " " + tools::shell_quote(rev),
                       60000};
  }
  if (tool == "debug_bisect") {
    const std::string good = tools::arg_str(args, "good"), bad = tools::arg_str(args, "bad");
    if (option_like(good) || option_like(bad)) return std::unexpected(bad_revision(tool));
    // The two dots select commits reachable from bad but not from good, so the good commit itself
    // is not listed.
    return HistoryLine{"git log --oneline " + tools::shell_quote(good) + ".." + tools::shell_quote(bad), 30000};
  }
  if (tool == "run_tests_for" || tool == "run_affected_tests") return HistoryLine{test_line(project), 600000};
  return std::nullopt;
}

tools::ArmReply history_tool(const T2Call& call) {
  auto built = history_line(call.name, call.args, call.ctx.project_path);
  // The outer optional must be tested before the inner expected, which holds either the refusal or
  // the line.
  if (!built) return tools::ArmReply::not_mine();
  if (!*built) return tools::ArmReply::done(std::move(built->error()));
  auto answer = tools::run_command_on_client(call.ctx, call.ctx.project_path, (*built)->line, (*built)->timeout_ms,
                                             call.stop, call.name);
  if (!answer) return tools::ArmReply::stopped();
  if (call.name != "debug_bisect") return tools::ArmReply::done(std::move(*answer));
  return tools::ArmReply::done(json{{"commits", member_or_null(*answer, "stdout")},
                                    {"hint", "git bisect start; git bisect bad; git bisect good <rev>"}});
}

}  // namespace qyx::tier2
