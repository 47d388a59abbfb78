/*
 * Turns a model's call of a plugin tool into a client job or a child process, and puts the
 * approval step in front of the plugin manager. run_plugin_tool finds the active plugin whose tool
 * name matches; run_local then sends a job with just the tool's name, while run_tool fills the
 * placeholders, tests the command against the allow list and branches on the tool's side. A
 * successful result is wrapped together with the plugin's id. A stopped wait comes back as
 * ArmReply::stopped, apart from errors, which travel inside ArmReply::done.
 */
#include "tools/plugin_tools.hpp"

#include <algorithm>
#include <chrono>

#include "common/core/strings.hpp"
#include "common/proc/process.hpp"
#include "plugins/plugin_manager.hpp"
#include "plugins/plugin_services.hpp"
#include "tools/client_jobs.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;
using plugins::InstalledPlugin;
using plugins::LocalToolSpec;
using plugins::ToolSpec;

// Two minutes when the manifest gives no timeout, and 24 hours at most.
constexpr std::uint64_t kDefaultLimitMs = 120000;
constexpr std::uint64_t kMostLimitMs = 86400000;
constexpr std::size_t kStdoutChars = 100000;
constexpr std::size_t kStderrChars = 10000;

ArmReply failure(std::string text) { return ArmReply::done(std::unexpected(std::move(text))); }

// Inside PowerShell single quotes `$` and backticks stay literal, and a doubled quote stands for
// one: it's becomes 'it''s'.
std::string ps_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}

// Decoded first and cut afterwards, so the limit counts characters, not bytes, and the cut does
// not split a multi-byte character.
std::string decoded_prefix(const std::string& bytes, std::size_t chars) {
  return std::string(core::utf8_prefix(core::utf8_lossy(bytes), chars));
}

// The model's arguments are not passed on; the job names the tool and nothing else.
ArmReply run_local(const InstalledPlugin& p, const LocalToolSpec& t, const agent::ToolExecContext& ctx,
                   std::stop_token stop) {
  auto r = send_client_job("local_tool", json{{"name", t.name}}, ctx, stop);
  // Two layers: an empty optional is a stopped wait, a filled one holds either JSON or an error.
  // `**r` may be read only past both tests.
  if (!r) return ArmReply::stopped();
  if (!*r) return ArmReply::done(std::move(*r));
  return ArmReply::done(json{{"local_tool", t.name}, {"plugin", p.manifest.id}, {"result", std::move(**r)}});
}

ArmReply run_tool(const InstalledPlugin& p, const ToolSpec& t, const json& args, const agent::ToolExecContext& ctx,
                  std::stop_token stop, std::string_view called) {
  const std::string label = "plugin " + p.manifest.id + "." + t.name;
  const std::string command = plugins::expand_plugin_placeholders(t.command, args, p.dir);
  // Judged on the program that would run, so a placeholder cannot smuggle in another one.
  if (!plugins::plugin_command_allowed(command))
    return failure(label + ": команда '" + command + "' запрещена QYX_PLUGIN_ALLOWED_COMMANDS");
  // Each argument is expanded on its own and stays one argv element, so a value such as `a b` does
  // not split in two.
  std::vector<std::string> argv;
  for (const auto& a : t.args) argv.push_back(plugins::expand_plugin_placeholders(a, args, p.dir));
  const std::optional<std::string> cwd =
      t.cwd ? std::optional(plugins::expand_plugin_placeholders(*t.cwd, args, p.dir)) : std::nullopt;
  // A longer timeout is capped, not refused: 90000000 becomes 86400000. A timeout of 0 passes
  // through, and the wait loop below then answers with the timeout on its first look at the clock.
  const std::uint64_t limit_ms = std::min(t.timeout_ms.value_or(kDefaultLimitMs), kMostLimitMs);

  if (t.side == "client") {
    // The same `kind` goes into the quoting and into the job; if they differed, the arguments
    // would be quoted for another shell than the one the job names.
    const std::string kind = t.kind.value_or("ps1");
    const json job{{"cmd", client_command_line(command, argv, kind)},
                   {"cwd", cwd ? json(*cwd) : json(nullptr)},
                   {"kind", kind},
                   {"timeout_ms", limit_ms}};
    auto r = send_client_job("local_exec", job, ctx, stop, called);
    if (!r) return ArmReply::stopped();
    if (!*r) return ArmReply::done(std::move(*r));
    return ArmReply::done(json{{"plugin", p.manifest.id}, {"result", std::move(**r)}, {"side", "client"}, {"tool", t.name}});
  }

  proc::SpawnOptions o;
  o.argv.push_back(command);
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  // A server tool without a cwd runs in the plugin's own folder, whereas a client job gets null.
  o.cwd = cwd ? std::filesystem::path(*cwd) : p.dir;
  if (!p.manifest.inherit_env) o.env = plugins::plugin_process_env(t.env);
  // Up to four bytes a character: enough for the characters the answer keeps.
  o.output_cap = kStdoutChars * 4;
  auto child = proc::Child::spawn(o);
  if (!child) return failure(label + ": spawn " + command + ": " + child.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  std::optional<int> code;
  while (!code) {
    if (stop.stop_requested()) {
      (*child)->kill_tree();
      return ArmReply::stopped();
    }
    // The cast drops fractions, so less than one millisecond left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      (*child)->kill_tree();
      return failure(label + ": timeout");
    }
    // Waits in slices of at most 100 ms so that a raised stop token is noticed soon. The last
    // slice shrinks to the time left, say 30 ms, which keeps the deadline.
    code = (*child)->wait_for(std::min(left, std::chrono::milliseconds(100)));
  }
  // A child that ran and exited with 3 is still an answer, with `ok` false and its stderr for the
  // model to read. A forbidden command, a failed spawn and a timeout are errors.
  return ArmReply::done(json{{"code", *code},
                             {"ok", *code == 0},
                             {"plugin", p.manifest.id},
                             {"stderr", decoded_prefix((*child)->err(), kStderrChars)},
                             {"stdout", decoded_prefix((*child)->out(), kStdoutChars)},
                             {"tool", t.name}});
}

}  // namespace

std::string client_command_line(std::string_view command, const std::vector<std::string>& args, std::string_view kind) {
  std::string line(command);
  // For kind "ps1", command `run` and arguments `a b` and `c` this gives run 'a b' 'c'. The
  // command itself goes in unquoted.
  for (const auto& a : args) line += " " + (kind == "ps1" ? ps_quote(a) : shell_quote(a));
  return line;
}

ArmReply run_plugin_manager_call(const json& args, const agent::ToolExecContext& ctx, std::stop_token stop) {
  // `approved` is set only once the guard has neither stopped nor refused. A call that skips the
  // question hands on the default.
  plugins::InstallRequester who;
  if (plugins::plugin_manager_action_is_risky(args) && env_flag_is_one("QYX_APPROVALS") && !effective_yolo(ctx)) {
    const std::string reason = plugins::plugin_manager_approval_reason(args);
    Guard g = approval_guard("plugin_manager", args, reason, ctx, stop);
    if (g.kind == Guard::Stopped) return ArmReply::stopped();
    if (g.kind == Guard::Refused) return failure(std::move(g.text));
    who.approved = true;
  }
  return ArmReply::done(plugins::run_plugin_manager(args, ctx.hub, stop, who));
}

ArmReply run_plugin_tool(std::string_view name, const json& args, const agent::ToolExecContext& ctx, std::stop_token stop) {
  if (!name.starts_with("plugin_")) return ArmReply::not_mine();
  // Foreign names and an empty active list are handed on before discover_plugins has to run.
  const auto active = plugins::load_active_plugins();
  if (active.empty()) return ArmReply::not_mine();
  for (const auto& p : plugins::discover_plugins()) {
    if (std::find(active.begin(), active.end(), p.manifest.id) == active.end()) continue;
    // Names are rebuilt with plugin_tool_name and compared whole, never split apart. The first
    // match wins, so a name found in both lists of a manifest reaches `tools`, not `local_tools`.
    for (const auto& t : p.manifest.tools)
      if (plugins::plugin_tool_name(p.manifest.id, t.name) == name) return run_tool(p, t, args, ctx, stop, name);
    for (const auto& t : p.manifest.local_tools)
      if (plugins::plugin_tool_name(p.manifest.id, t.name) == name) return run_local(p, t, ctx, stop);
  }
  return ArmReply::not_mine();
}

}  // namespace qyx::tools
