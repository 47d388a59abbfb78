/*
 * Sends tool jobs to the desktop client and waits for the answer. Each job passes
 * guard_client_job, which checks the sandbox and then asks for approval where needed, before it
 * reaches the hub. An empty optional means that the stop token ended a wait, while refusals and
 * hub failures travel as text. client_job_value folds that text into an {"error": ...} object, and
 * the command and file helpers build on it.
 */
#include "tools/client_jobs.hpp"

#include "common/core/json_value.hpp"
#include "hub/client_hub.hpp"
#include "tools/approvals.hpp"
#include "tools/sandbox.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {

bool effective_yolo(const agent::ToolExecContext& ctx) {
  return ctx.yolo || ctx.super_mode || env_flag_is_one("QYX_YOLO");
}

Guard guard_client_job(std::string_view job, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                       std::stop_token stop, std::string_view call_tool) {
  // The sandbox check comes before the yolo test, so yolo skips the approval but never this
  // refusal.
  if (auto refusal = sandbox_refusal(args, ctx.project_path)) return {Guard::Refused, std::move(*refusal)};
  if (effective_yolo(ctx)) return {};
  const auto reason = approval_needed(job, args);
  if (!reason) return {};
  return approval_guard(call_tool.empty() ? job : call_tool, args, *reason, ctx, stop);
}

Guard approval_guard(std::string_view tool, const nlohmann::json& args, const std::string& reason,
                     const agent::ToolExecContext& ctx, std::stop_token stop) {
  switch (wait_for_approval(tool, args, reason, ctx.events, stop)) {
    case ApprovalDecision::Allowed:
      return {};
    case ApprovalDecision::Stopped:
      return {Guard::Stopped, {}};
    case ApprovalDecision::Refused:
      // Leaves the switch for the refusal below, which repeats the reason so the model learns what
      // was turned down.
      break;
  }
  return {Guard::Refused, "отклонено пользователем: " + reason};
}

std::optional<agent::ToolResult> send_client_job(std::string_view job, const nlohmann::json& args,
                                                 const agent::ToolExecContext& ctx, std::stop_token stop,
                                                 std::string_view call_tool) {
  Guard g = guard_client_job(job, args, ctx, stop, call_tool);
  if (g.kind == Guard::Stopped) return std::nullopt;
  if (g.kind == Guard::Refused) return agent::ToolResult(std::unexpected(std::move(g.text)));
  // The client checks real paths again (links, "..") against the project it is told of here.
  const std::string root = project_root(ctx.project_path);
  nlohmann::json sent = args;
  // Set after the guard and over any `sandbox_root` in the arguments, so the model cannot choose
  // the root. Arguments that are no object are sent as they are.
  if (env_flag_is_one("QYX_SANDBOX") && !root.empty() && sent.is_object()) sent["sandbox_root"] = root;
  auto r = hub::call_client_for_tools(ctx.hub.get(), job, sent, stop);
  // A failure after a stop request is reported as the stop, not as a hub error. An answer that did
  // arrive is kept even if a stop was requested meanwhile.
  if (!r && stop.stop_requested()) return std::nullopt;
  return agent::ToolResult(std::move(r));
}

std::optional<nlohmann::json> client_job_value(std::string_view job, const nlohmann::json& args,
                                               const agent::ToolExecContext& ctx, std::stop_token stop,
                                               std::string_view call_tool) {
  auto r = send_client_job(job, args, ctx, std::move(stop), call_tool);
  if (!r) return std::nullopt;
  // The outer optional was tested above; this tests the inner result, where a refusal and a hub
  // failure look alike.
  if (!*r) return nlohmann::json{{"error", std::move(r->error())}};
  return std::move(**r);
}

std::optional<nlohmann::json> run_command_on_client(const agent::ToolExecContext& ctx, std::string_view cwd,
                                                    std::string_view line, std::uint64_t timeout_ms,
                                                    std::stop_token stop, std::string_view call_tool) {
  const nlohmann::json job{{"cmd", line}, {"cwd", cwd}, {"kind", "bash"}, {"timeout_ms", timeout_ms}};
  return client_job_value("local_exec", job, ctx, std::move(stop), call_tool);
}

std::optional<nlohmann::json> client_local_fs(const agent::ToolExecContext& ctx, const nlohmann::json& args,
                                              std::stop_token stop, std::string_view call_tool) {
  return client_job_value("local_fs", args, ctx, std::move(stop), call_tool);
}

std::optional<std::string> client_read_text(const agent::ToolExecContext& ctx, std::string_view path,
                                            std::stop_token stop, std::string_view call_tool) {
  auto r = client_local_fs(ctx, nlohmann::json{{"action", "read"}, {"path", path}}, std::move(stop), call_tool);
  if (!r) return std::nullopt;
  // An empty file and a failed read both give "", so a caller that must tell them apart needs
  // client_local_fs and its "error" member.
  return core::string_member(*r, "text");
}

}  // namespace qyx::tools
