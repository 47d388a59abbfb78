/*
 * Turns three tool calls into ast-grep work on the client's machine and wraps the answers as
 * replies. The call's name picks the handler; search goes out as a structured client job, while
 * the two rewriting tools build a shell command line, in which every argument is quoted because it
 * comes from the call. An empty result from a client command means that the call was stopped.
 */
#include "tier2/ast_grep_tools.hpp"

#include "tools/client_jobs.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;
using tools::shell_quote;

constexpr std::uint64_t kAstGrepMs = 120000;

std::optional<json> run(const T2Call& call, const std::string& line) {
  return tools::run_command_on_client(call.ctx, call.ctx.project_path, line, kAstGrepMs, call.stop, call.name);
}

tools::ArmReply ast_grep_search(const T2Call& call, const std::string& base) {
  const json job{{"lang", tools::arg_str(call.args, "lang")}, {"path", base}, {"pattern", tools::arg_str(call.args, "pattern")}};
  return value_reply(tools::client_job_value("local_ast_grep", job, call.ctx, call.stop, call.name));
}

// The line carries no -U, so ast-grep prints the changes it would make and leaves the files as
// they are.
tools::ArmReply ast_grep_rewrite(const T2Call& call, const std::string& base) {
  const std::string line = "ast-grep -p " + shell_quote(tools::arg_str(call.args, "pattern")) + " -r " +
                           shell_quote(tools::arg_str(call.args, "rewrite")) + " --lang " +
                           shell_quote(tools::arg_str(call.args, "lang")) + " " + shell_quote(base);
  return value_reply(run(call, line));
}

tools::ArmReply structural_edit(const T2Call& call, const std::string& base) {
  const std::string pattern = tools::arg_str(call.args, "pattern");
  const std::string rewrite = tools::arg_str(call.args, "rewrite");
  const std::string lang = tools::arg_str(call.args, "lang");
  if (pattern.empty() || rewrite.empty() || lang.empty())
    return tools::ArmReply::done(json{{"error", "structural_edit: нужны pattern, rewrite, lang"}});
  std::string target = tools::arg_str(call.args, "path");
  // An explicit path narrows the edit; without one it covers the whole base.
  if (target.empty()) target = base;
  auto preview = run(call, "ast-grep run -p " + shell_quote(pattern) + " --lang " + shell_quote(lang) +
                               " --json=compact " + shell_quote(target));
  if (!preview) return tools::ArmReply::stopped();
  const json* apply = json_get(call.args, "apply");
  // Only a boolean true applies the edit: a missing value, the string "true" or the number 1 all
  // end here with the preview.
  if (!apply || !apply->is_boolean() || !apply->get<bool>())
    return tools::ArmReply::done(json{{"applied", false},
                                      {"hint", "проверь preview; для применения передай apply=true"},
                                      {"ok", true},
                                      {"preview", std::move(*preview)}});
  // -U makes ast-grep write every match without asking. The preview ran first, so the reply can
  // show what matched before the files changed.
  auto applied = run(call, "ast-grep run -p " + shell_quote(pattern) + " -r " + shell_quote(rewrite) + " --lang " +
                               shell_quote(lang) + " -U " + shell_quote(target));
  if (!applied) return tools::ArmReply::stopped();
  // A braced list is evaluated from left to right, so has_error reads the answer before the next
  // entry moves it away.
  return tools::ArmReply::done(
      json{{"applied", true}, {"ok", !has_error(*applied)}, {"result", std::move(*applied)}, {"summary", std::move(*preview)}});
}

}  // namespace

std::optional<tools::ArmReply> ast_grep_tools(const T2Call& call, const std::string& base) {
  if (call.name == "ast_grep_search") return ast_grep_search(call, base);
  if (call.name == "ast_grep_rewrite") return ast_grep_rewrite(call, base);
  if (call.name == "structural_edit") return structural_edit(call, base);
  return std::nullopt;
}

}  // namespace qyx::tier2
