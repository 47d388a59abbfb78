// Commands and checks on the user's machine: the model's own command (through the approval
// gate), pyflakes, the client's project check, a count of the project's files, a credential
// scan whose findings come back masked, and a Python syntax check.
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "packs/pack_client.hpp"
#include "packs/secret_scan.hpp"
#include "tools/client_jobs.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/tool_args.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;
using tools::arg_count;
using tools::arg_str;

// "cmd" only when asked for in any case; a risky command waits for the user's approval.
PackResult run_command(const PackCall& c) {
  const std::string kind = arg_str(c.args, "kind");
  json job{{"cmd", tools::arg_text(c.args, "cmd").value_or("")},
           {"cwd", c.project()},
           {"kind", core::ascii_lower(kind) == "cmd" ? "cmd" : "ps1"},
           {"timeout_ms", arg_count(c.args, "timeout_ms", 120000)}};
  return tools::send_client_job("local_exec", tools::prepare_client_job_args("local_exec", std::move(job), c.project()),
                                c.ctx, c.stop, "run_command");
}

PackResult lint(const PackCall& c) {
  return as_result(run_line(c, shell_line({"python3", "-m", "pyflakes", "--", c.resolved}), 120000));
}

PackResult typecheck(const PackCall& c) {
  return as_result(tools::client_job_value("local_check_project", json{{"path", c.resolved}}, c.ctx, c.stop, c.name));
}

PackResult languages(const PackCall& c) {
  auto answer = local_fs(c, {{"action", "glob"}, {"path", c.resolved}, {"pattern", "**/*"}});
  if (!answer) return std::nullopt;
  std::map<std::string, std::uint64_t> counts;
  for (const auto& e : entries_of(*answer)) ++counts[extension_key(core::string_member(e, "path"))];
  return agent::ToolResult(json{{"by_ext", counts}});
}

PackResult security_secrets(const PackCall& c) {
  // -i alone: a later -S (smart case) would make the lower-case patterns case-sensitive again
  // and miss API_KEY, the commonest spelling.
  std::vector<std::string> words = {"rg", "-n", "-i", "--with-filename", "--no-heading", "--null"};
  for (std::string_view p : kSecretPatterns) words.insert(words.end(), {"-e", std::string(p)});
  words.insert(words.end(), {"--", c.resolved});
  auto answer = run_line(c, shell_line(words), 60000);
  if (!answer) return std::nullopt;
  if (answer->is_object() && answer->contains("stdout") && (*answer)["stdout"].is_string())
    (*answer)["stdout"] = mask_secret_matches((*answer)["stdout"].get<std::string>());
  return agent::ToolResult(std::move(*answer));
}

// The code goes to python3 on standard input, unchanged; only compiled, never run.
PackResult check_python_syntax(const PackCall& c) {
  const std::string code = arg_str(c.args, "code");
  if (!code.empty()) {
    const std::string line = "printf '%s' " + tools::shell_quote(code) + " | python3 -c " +
                             tools::shell_quote("import sys; compile(sys.stdin.read(), 'code', 'exec')");
    return as_result(run_line(c, line, 30000));
  }
  return as_result(run_line(c, shell_line({"python3", "-m", "py_compile", "--", arg_str(c.args, "path")}), 60000));
}

constexpr PackTool kRows[] = {
    {"run_command", run_command}, {"lint", lint}, {"typecheck", typecheck}, {"languages", languages},
    {"security_secrets", security_secrets}, {"check_python_syntax", check_python_syntax},
};

}  // namespace

std::span<const PackTool> check_pack_tools() { return kRows; }

}  // namespace qyx::packs
