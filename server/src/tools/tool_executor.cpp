/*
 * Runs one tool call from its raw argument text to its outcome. The arguments are parsed,
 * converted and checked, a few calls are refused outright, and the rest is offered to one tool
 * group after another until one claims it. A claim ends the search even when its outcome is empty,
 * which means the call was stopped. What no group claims leaves as a job for the client, so a new
 * group has to be asked before that last step.
 */
#include "tools/tool_executor.hpp"

#include <algorithm>

#include "common/core/strings.hpp"
#include "hub/job_ops.hpp"
#include "tools/area_arms.hpp"
#include "tools/catalog_tools.hpp"
#include "tools/client_jobs.hpp"
#include "tools/declared_args.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/image_tools.hpp"
#include "tools/job_tools.hpp"
#include "tools/local_tools.hpp"
#include "tools/nav_tools.hpp"
#include "tools/plugin_tools.hpp"
#include "tools/semantic_tool.hpp"
#include "tools/spec_tools.hpp"
#include "tools/tool_args.hpp"
#include "tools/turn_state_tools.hpp"
#include "tools/utility_tools.hpp"
#include "tools/web_tools.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;
using Outcome = std::optional<agent::ToolResult>;

// An outcome has two layers: an empty optional is a stopped call, while a failure is a present
// result that holds an error text. This builds the second kind.
Outcome fail(std::string text) { return agent::ToolResult(std::unexpected(std::move(text))); }

// `use_tools` with at least one pack name, and `self_tune`, switch the turn itself.
bool is_pack_control(std::string_view name, const json& args) {
  if (name == "self_tune") return true;
  if (name != "use_tools" || !args.is_object()) return false;
  auto it = args.find("packs");
  // An empty array, or one without a single text, does not qualify, and the call goes on to the
  // later groups.
  return it != args.end() && it->is_array() && std::any_of(it->begin(), it->end(), [](const json& p) { return p.is_string(); });
}

// The final hop: the job of the tool's own name, or an MCP tool of a client-side server.
Outcome to_client(std::string_view name, json args, const agent::ToolExecContext& ctx, std::stop_token stop) {
  // The names with the MCP prefix are none of the jobs this adjusts, so the arguments of an MCP
  // tool pass through unchanged.
  args = prepare_client_job_args(name, std::move(args), ctx.project_path);
  if (name.starts_with("mcp_")) {
    const std::string_view rest = name.substr(4);
    // The first "__" separates server from tool: "mcp_files__read__all" means the tool "read__all"
    // on the server "files". A server name therefore cannot contain "__" itself.
    const auto sep = rest.find("__");
    if (sep == std::string_view::npos) return fail("bad mcp tool name");
    const json job{{"arguments", std::move(args)},
                   {"server", std::string(rest.substr(0, sep))},
                   {"tool", std::string(rest.substr(sep + 2))}};
    return send_client_job("local_mcp_call", job, ctx, stop);
  }
  return send_client_job(name, args, ctx, stop);
}

}  // namespace

// Looks for the word `start` with something after it, in any letter case, at the beginning or
// later in the line. "cmd /c START notepad" matches; "npm start" does not, as no space follows,
// nor does "restart app".
bool is_gui_start_command(std::string_view cmd) {
  const std::string c = core::ascii_lower(cmd);
  return c.starts_with("start ") || core::contains(c, " start ") || core::contains(c, "&&start ") ||
         core::contains(c, "& start ");
}

// A null registry falls back to the shared one, so calls made through such executors meet in the
// same set of jobs.
Executor::Executor(std::shared_ptr<hub::JobRegistry> jobs, OutwardServices services)
    : jobs_(jobs ? std::move(jobs) : hub::shared_job_registry()), services_(std::move(services)) {}

Outcome Executor::dispatch_tool_call(std::string_view name, std::string_view arguments, const agent::ToolExecContext& ctx,
                                     std::stop_token stop) {
  // A fault of one tool is that call's failure, never the turn's end.
  try {
    return run(name, arguments, ctx, stop);
  } catch (const std::exception& e) {
    return fail(std::string(name) + ": " + e.what());
  }
}

Outcome Executor::run(std::string_view name, std::string_view arguments, const agent::ToolExecContext& ctx,
                      std::stop_token stop) {
  // Parsed without the repair by key names, because the conversion below goes by the types the
  // named tool declares.
  auto parsed = parse_raw_tool_args(arguments);
  if (!parsed) return fail(std::move(parsed.error()));
  json& args = *parsed;
  // `local_tool` reads its inner arguments by the inner tool's declared types.
  const json raw = name == "local_tool" ? args : json();
  if (auto refusal = normalize_declared_args(name, args)) return fail(std::move(*refusal));
  // Has to follow the conversion, so that it judges the values the tool will really get.
  if (auto refusal = missing_required_arg(name, args)) return fail(std::move(*refusal));

  if (core::contains(name, "placeholder"))
    return fail("unknown tool '" + std::string(name) + "'; используй http_request или web_search");
  // A missing or non-text `cmd` is read as empty here and so never counts as a window start.
  if ((name == "local_exec" || name == "run_command") && is_gui_start_command(arg_text(args, "cmd").value_or("")))
    return fail(kGuiStartRefusal);

  auto settle = [](ArmReply r) { return r.outcome; };
  if (is_pack_control(name, args))
    if (ArmReply r = run_pack_control_tool(name, args, ctx, stop); r.mine) return settle(std::move(r));
  // This name also begins with "plugin_", so it must be tested before the prefix. Its reply is
  // final: `mine` is not looked at, and no later group is asked.
  if (name == "plugin_manager") return settle(run_plugin_manager_call(args, ctx, stop));
  if (name.starts_with("plugin_"))
    if (ArmReply r = run_plugin_tool(name, args, ctx, stop); r.mine) return settle(std::move(r));
  // From here on the order decides who gets a name: a group that claims a call hides it from those
  // below. All of them need `args` intact, so it may not be moved from before the last line.
  if (ArmReply r = dispatch_pack_tool(name, args, ctx, services_, stop); r.mine) return settle(std::move(r));
  if (ArmReply r = dispatch_t2_tool(name, args, ctx, services_, stop); r.mine) return settle(std::move(r));

  // The executor's own tools; risky commands are held for approval where they leave for the client.
  if (ArmReply r = run_job_tool(name, args, ctx, stop, jobs_); r.mine) return settle(std::move(r));
  if (ArmReply r = run_file_git_tool(name, args, ctx, stop); r.mine) return settle(std::move(r));
  if (ArmReply r = run_todo_state_tool(name, args, ctx, stop); r.mine) return settle(std::move(r));
  if (ArmReply r = run_subagent_tool(name, args, ctx, stop); r.mine) return settle(std::move(r));
  if (ArmReply r = run_nav_tool(name, args, ctx, stop); r.mine) return settle(std::move(r));
  if (ArmReply r = run_semantic_search(name, args, ctx, stop, services_); r.mine) return settle(std::move(r));
  if (ArmReply r = run_catalog_tool(name, args, ctx, stop, services_); r.mine) return settle(std::move(r));
  if (ArmReply r = run_image_tool(name, args, ctx, stop); r.mine) return settle(std::move(r));
  if (ArmReply r = run_utility_tool(name, args); r.mine) return settle(std::move(r));
  if (ArmReply r = run_web_tool(name, args, stop); r.mine) return settle(std::move(r));
  if (ArmReply r = run_spec_tool(name, args, ctx, stop); r.mine) return settle(std::move(r));
  // Gets the untouched copy, not `args`, which by now has been converted for the outer call.
  if (ArmReply r = run_local_tool(name, raw, ctx, stop, services_); r.mine) return settle(std::move(r));
  // The last chance to end a call on the server: a claim here keeps it from being sent to the
  // client.
  if (ArmReply r = run_mcp_preflight(name, ctx, stop); r.mine) return settle(std::move(r));

  return to_client(name, std::move(args), ctx, stop);
}

agent::ToolExecutorPtr make_tool_executor() { return std::make_shared<Executor>(); }

}  // namespace qyx::tools
