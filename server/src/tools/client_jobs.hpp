// The one way the executor hands a job to the desktop client: the sandbox check of the job's
// `path` and `cwd`, the approval of a risky command (unless yolo is in effect), then the hub
// with the 900 s limit. Background jobs pass the same guard before they start.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/tool_executor.hpp"

namespace qyx::tools {

// The chat's yolo, super mode, or QYX_YOLO "1".
bool effective_yolo(const agent::ToolExecContext& ctx);

struct Guard {
  enum Kind { Go, Refused, Stopped } kind = Go;
  std::string text;  // the refusal
};

// May wait for the user's decision; the announcement names `call_tool`, the tool the model
// called (the job's name when empty).
Guard guard_client_job(std::string_view job, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                       std::stop_token stop, std::string_view call_tool = {});

// Waits for the user's decision on `reason` (announced as a call of `tool`); a refusal's text is
// "отклонено пользователем: " and the reason.
Guard approval_guard(std::string_view tool, const nlohmann::json& args, const std::string& reason,
                     const agent::ToolExecContext& ctx, std::stop_token stop);
// Guard, then the hub; the client's answer unchanged or the hub's failure text. Nothing when
// `stop` ended a wait.
std::optional<agent::ToolResult> send_client_job(std::string_view job, const nlohmann::json& args,
                                                 const agent::ToolExecContext& ctx, std::stop_token stop,
                                                 std::string_view call_tool = {});

// The tools that reshape or pass on a client's answer: each goes through send_client_job, and a
// refusal or a hub failure comes back as {"error": text}. Nothing when `stop` ended a wait.
//
// Any job.
std::optional<nlohmann::json> client_job_value(std::string_view job, const nlohmann::json& args,
                                               const agent::ToolExecContext& ctx, std::stop_token stop,
                                               std::string_view call_tool = {});
// `line` as a "bash" local_exec job in `cwd` with the job's own `timeout_ms`.
std::optional<nlohmann::json> run_command_on_client(const agent::ToolExecContext& ctx, std::string_view cwd,
                                                    std::string_view line, std::uint64_t timeout_ms,
                                                    std::stop_token stop, std::string_view call_tool = {});
// A local_fs job with `args`.
std::optional<nlohmann::json> client_local_fs(const agent::ToolExecContext& ctx, const nlohmann::json& args,
                                              std::stop_token stop, std::string_view call_tool = {});
// The text of the file the client reads at `path`; "" for every failure.
std::optional<std::string> client_read_text(const agent::ToolExecContext& ctx, std::string_view path,
                                            std::stop_token stop, std::string_view call_tool = {});

}  // namespace qyx::tools
