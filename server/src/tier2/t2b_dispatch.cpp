/*
 * Routes one tier-2 call to the code that answers it. After an ownership test it tries three names
 * directly, then hands the call to one family after another; a family returns an empty optional
 * for a name that is not its own, and the first one that returns a reply ends the search. A
 * refusal, a failure or a stopped run is also a reply, so later families are not asked after it.
 * The base folder is worked out once and passed only to the arms that take it; the batch tools get
 * the bare call.
 */
#include "tier2/t2b_dispatch.hpp"

#include "tier2/ast_grep_tools.hpp"
#include "tier2/contrast_tools.hpp"
#include "tier2/doc_tools.hpp"
#include "tier2/edit_tools.hpp"
#include "tier2/env_records.hpp"
#include "tier2/fem_tools.hpp"
#include "tier2/batch_pr.hpp"
#include "tier2/batch_replace.hpp"
#include "tier2/batch_run.hpp"
#include "tier2/batch_spec.hpp"
#include "tier2/index_ops.hpp"
#include "tier2/lint_tools.hpp"
#include "tier2/readiness_tools.hpp"
#include "tier2/rerank_tool.hpp"
#include "tier2/session_tools.hpp"
#include "tier2/ui_tools.hpp"
#include "tier2/url_check.hpp"
#include "tools/tool_args.hpp"
#include "workflow/handoff.hpp"
#include "workflow/nexus.hpp"
#include "workflow/spec_move.hpp"
#include "workflow/spec_validate.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

// An empty string counts as missing, so {"spec_id": "", "from": "a"} yields "a"; the order of
// `keys` is the precedence, and "" comes back when none has text.
std::string first_of(const json& args, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (std::string v = tools::arg_str(args, key); !v.empty()) return v;
  return {};
}

tools::ArmReply aoci_build(const T2Call& call, const std::string& base) {
  // The refusal is tested before the index is touched, so a refused call builds nothing.
  if (auto refusal = server_path_refusal(call)) return tools::ArmReply::done(std::move(*refusal));
  const json* force = json_get(call.args, "force");
  // The type test must come before get<bool>(), which throws on a value of another type: a missing
  // `force`, 1 or "true" all mean an unforced build.
  auto built = index_ops().build_index(base, force && force->is_boolean() && force->get<bool>());
  if (!built) return tools::ArmReply::done(json{{"error", std::move(built.error())}, {"ok", false}});
  return tools::ArmReply::done(std::move(*built));
}

// The agent registry and the hand-off notes, in the base folder on the server's own disk.
std::optional<tools::ArmReply> coordination(const T2Call& call, const std::string& base) {
  const std::string_view name = call.name;
  // The prefix test lets other names through before the path refusal below, which would otherwise
  // answer for tools of later families.
  if (!name.starts_with("nexus_") && !name.starts_with("handoff_")) return std::nullopt;
  if (auto refusal = server_path_refusal(call)) return tools::ArmReply::done(std::move(*refusal));
  const json& a = call.args;
  if (name == "nexus_claim")
    return tools::ArmReply::done(workflow::nexus_claim(
        base, {tools::arg_str(a, "files"), tools::arg_str(a, "spec"), tools::arg_str(a, "note"),
               tools::arg_str(a, "agent"), workflow::nexus_ttl_hours(json_get(a, "ttl_hours"))}));
  if (name == "nexus_status")
    return tools::ArmReply::done(workflow::nexus_status(base, workflow::nexus_ttl_hours(json_get(a, "ttl_hours"))));
  if (name == "nexus_release") return tools::ArmReply::done(workflow::nexus_release(base, tools::arg_str(a, "agent")));
  if (name == "handoff_write")
    return tools::ArmReply::done(workflow::handoff_write(
        base, {first_of(a, {"title", "name"}), tools::arg_str(a, "done"), tools::arg_str(a, "next_steps"),
               tools::arg_str(a, "files"), tools::arg_str(a, "dont_touch"), tools::arg_str(a, "agent")}));
  if (name == "handoff_read")
    return tools::ArmReply::done(workflow::handoff_read(base, workflow::handoff_count(json_get(a, "n"))));
  // A prefixed name without an arm, say nexus_list, falls through to the families asked after this
  // one.
  return std::nullopt;
}

// The batch tools: specs and run log, preview and apply, publishing, replacement.
std::optional<tools::ArmReply> batch(const T2Call& call) {
  using Tool = nlohmann::json (*)(const T2Call&);
  // A new batch tool needs a row here, and t2_owner must give its name to t2b, or the test at the
  // top of t2b_dispatch turns it away first.
  static constexpr std::pair<std::string_view, Tool> kTools[] = {
      {"batch_spec_validate", batch_spec_validate}, {"batch_runs", batch_runs},   {"batch_preview", batch_preview},
      {"batch_apply", batch_apply},                 {"batch_pr", batch_pr},       {"batch_replace", batch_replace},
  };
  for (const auto& [name, tool] : kTools) {
    if (call.name != name) continue;
    // Only BatchStopped is turned into a reply; another exception passes through to the caller.
    try {
      return tools::ArmReply::done(tool(call));
    } catch (const BatchStopped&) {
      return tools::ArmReply::stopped();
    }
  }
  return std::nullopt;
}

}  // namespace

tools::ArmReply t2b_dispatch(const T2Call& call) {
  if (t2_owner(call.name) != T2Owner::t2b) return tools::ArmReply::not_mine();
  const std::string base = base_folder(call.args, call.ctx.project_path);
  if (call.name == "spec_move")
    return tools::ArmReply::done(workflow::run_spec_move(base, first_of(call.args, {"spec_id", "from", "name"}),
                                                         first_of(call.args, {"to_status", "to"})));
  if (call.name == "spec_validate")
    return tools::ArmReply::done(workflow::spec_validate(call.ctx.project_path, first_of(call.args, {"name", "id"})));
  if (call.name == "aoci_build") return aoci_build(call, base);
  if (auto reply = coordination(call, base)) return std::move(*reply);
  if (auto reply = edit_tools(call, base)) return std::move(*reply);
  if (auto reply = ast_grep_tools(call, base)) return std::move(*reply);
  if (auto reply = lint_tools(call)) return std::move(*reply);
  if (auto reply = doc_tools(call)) return std::move(*reply);
  if (auto reply = session_tools(call)) return std::move(*reply);
  if (auto reply = rerank_tool(call)) return std::move(*reply);
  if (auto reply = url_check(call)) return std::move(*reply);
  if (auto reply = ui_tools(call)) return std::move(*reply);
  if (auto reply = contrast_tools(call)) return std::move(*reply);
  if (auto reply = fem_tools(call)) return std::move(*reply);
  if (auto reply = readiness_tools(call)) return std::move(*reply);
  if (auto reply = env_records(call)) return std::move(*reply);
  if (auto reply = batch(call)) return std::move(*reply);
  // Reached by a name that t2_owner assigns here but no family claims.
  return tools::ArmReply::not_mine();
}

}  // namespace qyx::tier2
