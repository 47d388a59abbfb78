// The tool call runner and the sub-agent event drain.
#include "agent/tool_call_runner.hpp"

#include <chrono>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/assist.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/rt/blocking_pool.hpp"

namespace qyx::agent {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kCancelled = "cancelled";

std::string text_arg(const json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return std::string(core::trim_unicode(it->get_ref<const std::string&>()));
}

std::string timeout_text(std::uint64_t secs) { return "timeout: tool превысил " + std::to_string(secs) + "s"; }

// The run_command pre-check: shell auto-detection (changes `args`) and the confirmation gate
// (an answer in the tool's place).
std::optional<json> run_command_precheck(json& args) {
  const std::string command = text_arg(args, "cmd");
  const std::string kind = text_arg(args, "kind");
  if (args.is_object() && assist::is_readonly_powershell(command) && (kind.empty() || core::ascii_lower(kind) == "cmd")) {
    args["kind"] = "ps1";
    args["assist_note"] = "shell auto-detected: PowerShell";
  }
  auto reason = assist::destructive_command_reason(command);
  if (!reason) return std::nullopt;
  // Only the JSON value true passes; even then the executor asks the user unless yolo is on.
  auto confirm = args.is_object() ? args.find("confirm") : args.end();
  if (args.is_object() && confirm != args.end() && confirm->is_boolean() && confirm->get<bool>()) return std::nullopt;
  return json{{"ok", true},
              {"needs_confirmation", true},
              {"reason", std::move(*reason)},
              {"command", command},
              {"suggestion", {{"cmd", command}, {"kind", "ps1"}}},
              {"hint", kConfirmHint}};
}

ToolResult execute(const std::string& name, const std::string& arguments, ToolExecContext context,
                   std::uint64_t timeout_secs, const ToolExecutorPtr& executor, std::stop_token stop) {
  if (!executor) return std::unexpected(std::string("tool executor unavailable"));
  const auto now = Clock::now();
  // A deadline past the clock's range means none.
  const auto room_secs = static_cast<std::uint64_t>((Clock::time_point::max() - now).count()) /
                         static_cast<std::uint64_t>(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count());
  const bool bounded = timeout_secs <= room_secs;

  // The executor's own stop, raised when the task handle goes (the pool skips a job whose
  // token is raised before it starts, so a time-out of 0 raises only this one).
  std::stop_source tool_stop;
  if (timeout_secs == 0) tool_stop.request_stop();  // no time to wait: only a tool that needs none answers
  auto task = rt::spawn_blocking([executor, name, arguments, ctx = std::move(context),
                                  tool_stop](std::stop_token st) -> std::optional<ToolResult> {
    std::stop_callback link(st, [tool_stop]() mutable { tool_stop.request_stop(); });
    return executor->dispatch_tool_call(name, arguments, ctx, tool_stop.get_token());
  });
  std::optional<std::optional<ToolResult>> got;
  rt::OneShotStatus status;
  if (timeout_secs == 0) {
    status = task.wait(got, stop);
    if (status == rt::OneShotStatus::Ready && !*got) return std::unexpected(timeout_text(0));
  } else if (bounded) {
    status = task.wait_until(got, now + std::chrono::seconds(static_cast<std::int64_t>(timeout_secs)), stop);
  } else {
    status = task.wait(got, stop);
  }
  switch (status) {
    case rt::OneShotStatus::Ready:
      if (*got) return std::move(**got);
      return std::unexpected(std::string(kCancelled));
    case rt::OneShotStatus::Timeout:
      return std::unexpected(timeout_text(timeout_secs));  // dropping `task` stops the tool
    case rt::OneShotStatus::Stopped:
      return std::unexpected(std::string(kCancelled));
    case rt::OneShotStatus::Closed:
      break;
  }
  return std::unexpected(std::string("tool executor failed"));
}

}  // namespace

ToolCallOutcome run_tool_call(ToolCallTask task, const ToolExecutorPtr& executor, std::stop_token stop) {
  const auto start = Clock::now();
  ToolCallOutcome out;
  out.id = task.call.id;
  out.name = task.call.name;
  out.arguments = task.call.arguments;
  auto finish = [&](ToolResult r) {
    out.outcome = std::move(r);
    out.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return std::move(out);
  };

  if (task.refusal) return finish(std::unexpected(std::move(*task.refusal)));

  json args = json::object();
  if (auto parsed = core::parse_json(task.call.arguments)) args = std::move(*parsed);

  if (out.name == "read_file") {
    if (auto missing = assist::suggest_similar_paths(args)) return finish(std::move(*missing));
  } else if (out.name == "run_command") {
    if (auto gate = run_command_precheck(args)) return finish(std::move(*gate));
  }

  out.arguments = core::json_compact(args);
  return finish(execute(out.name, out.arguments, std::move(task.context), task.timeout_secs, executor, std::move(stop)));
}

void drain_event_channel(runner::EventReceiver events) {
  while (events.recv()) {
  }
}

void spawn_event_drain(runner::EventReceiver events) {
  // A thread of its own, not a pool thread: a drain lives as long as its sub-agent, and many
  // queued sub-agents must not use up the pool that tool calls need.
  std::thread([rx = std::move(events)]() mutable { drain_event_channel(std::move(rx)); }).detach();
}

}  // namespace qyx::agent
