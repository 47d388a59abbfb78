// The tool call runner and the sub-agent event drain.
#include "agent/tool_call_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/assist.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"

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

// The byte offset a parser message's "at line L column C" names in `text`; nothing without one.
std::optional<std::size_t> error_offset(std::string_view text, std::string_view message) {
  const auto at = message.rfind(" at line ");
  if (at == std::string_view::npos) return std::nullopt;
  unsigned long line = 0, column = 0;
  const std::string tail(message.substr(at));
  if (std::sscanf(tail.c_str(), " at line %lu column %lu", &line, &column) != 2 || line == 0) return std::nullopt;
  std::size_t pos = 0;
  for (unsigned long l = 1; l < line; ++l) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    pos = nl + 1;
  }
  return std::min(text.size(), pos + static_cast<std::size_t>(column));
}

std::string bad_arguments_text(std::string_view text, std::string_view message) {
  std::string out = "bad arguments json: " + std::string(message);
  if (auto offset = error_offset(text, message))
    out += " (байт " + std::to_string(*offset) + " из " + std::to_string(text.size()) + ")";
  out += ". Аргументы вызова — не валидный JSON, инструмент не запускался: пришли их одним полным JSON-объектом.";
  return out;
}

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// `secs` after `from`; nothing when that is past the clock's range (no time-out then).
std::optional<Clock::time_point> deadline_after(Clock::time_point from, std::uint64_t secs) {
  const auto room_secs = static_cast<std::uint64_t>((Clock::time_point::max() - from).count()) /
                         static_cast<std::uint64_t>(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count());
  if (secs > room_secs) return std::nullopt;
  return from + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// The whole call, in the pool job: checks, then the executor with the job's own stop token.
ToolCallOutcome run_call_job(ToolCallTask task, const ToolExecutorPtr& executor, std::stop_token job_stop,
                             rt::OneShotSender<PendingToolCall::Dispatch>& dispatched) {
  const auto began = Clock::now();
  ToolCallOutcome out;
  out.id = task.call.id;
  out.name = task.call.name;
  out.arguments = task.call.arguments;
  auto finish = [&](ToolResult r) {
    out.outcome = std::move(r);
    out.elapsed_ms = ms_between(began, Clock::now());
    return std::move(out);
  };

  if (task.refusal) return finish(std::unexpected(std::move(*task.refusal)));

  // Broken arguments (a call cut off mid-stream, a missing brace) are told as such: read as no
  // arguments they came back as a missing argument, and the model repeated the same call.
  json args = json::object();
  if (!core::trim(task.call.arguments).empty()) {
    auto parsed = core::parse_json(task.call.arguments);
    if (!parsed) return finish(std::unexpected(bad_arguments_text(task.call.arguments, parsed.error().text)));
    args = std::move(*parsed);
  }

  if (out.name == "read_file") {
    if (auto missing = assist::suggest_similar_paths(args, task.context.project_path)) return finish(std::move(*missing));
  } else if (out.name == "run_command") {
    if (auto gate = run_command_precheck(args)) return finish(std::move(*gate));
  }

  out.arguments = core::json_compact(args);
  if (!executor) return finish(std::unexpected(std::string("tool executor unavailable")));

  // A time-out of 0 leaves no time to wait: the executor's token is raised before it starts,
  // so only a tool that needs no waiting answers.
  std::stop_source no_time;
  if (task.timeout_secs == 0) no_time.request_stop();
  const auto executor_began = Clock::now();
  dispatched.set({began, executor_began});
  auto result = executor->dispatch_tool_call(out.name, out.arguments, task.context,
                                             task.timeout_secs == 0 ? no_time.get_token() : job_stop);
  if (!result) return finish(std::unexpected(task.timeout_secs == 0 ? timeout_text(0) : std::string(kCancelled)));
  // A result after the time-out is not taken, even when the caller has not looked yet.
  const auto deadline = deadline_after(executor_began, task.timeout_secs);
  if (task.timeout_secs != 0 && deadline && Clock::now() > *deadline)
    return finish(std::unexpected(timeout_text(task.timeout_secs)));
  return finish(std::move(*result));
}

}  // namespace

PendingToolCall start_tool_call(ToolCallTask task, const ToolExecutorPtr& executor, rt::BlockingPool& pool) {
  PendingToolCall call;
  call.posted_ = Clock::now();
  call.head_.id = task.call.id;
  call.head_.name = task.call.name;
  call.head_.arguments = task.call.arguments;
  call.timeout_secs_ = task.timeout_secs;
  auto [tx, rx] = rt::one_shot<PendingToolCall::Dispatch>();
  call.dispatched_ = std::move(rx);
  auto dispatched = std::make_shared<rt::OneShotSender<PendingToolCall::Dispatch>>(std::move(tx));
  call.job_ = rt::spawn_blocking(
      [task = std::move(task), executor, dispatched](std::stop_token st) mutable {
        return run_call_job(std::move(task), executor, st, *dispatched);
      },
      pool);
  return call;
}

ToolCallOutcome finish_tool_call(PendingToolCall call, std::stop_token stop) {
  // An outcome the job did not give: dropping `call` on return raises the executor's stop.
  auto failed = [&](std::string text, Clock::time_point since) {
    ToolCallOutcome out = std::move(call.head_);
    out.outcome = std::unexpected(std::move(text));
    out.elapsed_ms = ms_between(since, Clock::now());
    return out;
  };

  std::optional<PendingToolCall::Dispatch> dispatch;
  if (call.dispatched_.recv(dispatch, stop) == rt::OneShotStatus::Stopped) return failed(kCancelled, call.posted_);
  const Clock::time_point since = dispatch ? dispatch->job_began : call.posted_;

  // Without a dispatch the job ended (or never started) before the executor: its outcome, if
  // any, is already there.
  std::optional<Clock::time_point> deadline;
  if (dispatch && call.timeout_secs_ != 0) deadline = deadline_after(dispatch->executor_began, call.timeout_secs_);
  std::optional<ToolCallOutcome> got;
  const auto status = deadline ? call.job_.wait_until(got, *deadline, stop) : call.job_.wait(got, stop);
  switch (status) {
    case rt::OneShotStatus::Ready:
      return std::move(*got);
    case rt::OneShotStatus::Timeout:
      return failed(timeout_text(call.timeout_secs_), since);
    case rt::OneShotStatus::Stopped:
      return failed(kCancelled, since);
    case rt::OneShotStatus::Closed:
      break;
  }
  if (const std::string* why = call.job_.start_error()) return failed("tool executor failed: " + *why, since);
  return failed("tool executor failed", since);
}

ToolCallOutcome run_tool_call(ToolCallTask task, const ToolExecutorPtr& executor, std::stop_token stop,
                              rt::BlockingPool& pool) {
  return finish_tool_call(start_tool_call(std::move(task), executor, pool), std::move(stop));
}

void drain_event_channel(llm::EventReceiver events) {
  while (events.recv()) {
  }
}

void spawn_event_drain(llm::EventReceiver events) {
  // A thread of its own, not a pool thread: a drain lives as long as its sub-agent, and many
  // queued sub-agents must not use up the pool that tool calls need.
  std::thread([rx = std::move(events)]() mutable { drain_event_channel(std::move(rx)); }).detach();
}

}  // namespace qyx::agent
