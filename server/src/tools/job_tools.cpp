/*
 * Runs work on the desktop client, either in the background or while the caller waits. job_start
 * brings the arguments into one form, passes them by the guard and hands them to hub::start_job
 * together with the shared registry; the id it answers is what job_output and job_kill later look
 * up there. run_python takes no registry: it sends a single job and returns its result. A stop
 * request ends a waiting call with a stopped reply instead of a result.
 */
#include "tools/job_tools.hpp"

#include <algorithm>
#include <chrono>

#include "common/core/strings.hpp"
#include "common/rt/pause.hpp"
#include "hub/job_ops.hpp"
#include "tools/client_jobs.hpp"
#include "tools/declared_args.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How often a waiting job_output looks at the record.
constexpr std::chrono::milliseconds kOutputPoll{50};

agent::ToolResult fail(std::string text) { return std::unexpected(std::move(text)); }

std::string trimmed_text(const json& args, const char* key) {
  return std::string(core::trim(arg_text(args, key).value_or("")));
}

ArmReply job_start(const json& args, const agent::ToolExecContext& ctx, std::stop_token stop,
                   const std::shared_ptr<hub::JobRegistry>& jobs) {
  std::string tool = trimmed_text(args, "tool");
  if (tool.empty()) tool = "local_exec";
  // Without a timeout the job gets the maximum of 24 hours; a request for 1000 ms is raised to
  // 30'000.
  const std::uint64_t limit_ms = std::clamp(arg_u64(args, "timeout_ms").value_or(kJobMaxMs), kJobMinMs, kJobMaxMs);
  bool kill_childs = true;
  if (args.is_object())
    if (auto it = args.find("kill_childs"); it != args.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == 0)
      kill_childs = false;
  json job_args = args.is_object() && args.contains("args") ? args.at("args") : json::object();

  // Both names are rewritten into a local_exec job, so the checks below cover them too. The
  // arguments are rebuilt from scratch: only kind, cmd, cwd, timeout_ms and env get through.
  // Python source is taken from "code" first and from "cmd" when that is missing.
  if (tool == "run_python" || tool == "run_command") {
    const bool python = tool == "run_python";
    std::string kind = python ? "python" : arg_text(job_args, "kind").value_or("cmd");
    std::string cmd = python ? arg_text(job_args, "code").value_or(arg_text(job_args, "cmd").value_or(""))
                             : arg_text(job_args, "cmd").value_or("");
    json rebuilt{{"kind", std::move(kind)},
                 {"cmd", std::move(cmd)},
                 {"cwd", arg_text(job_args, "cwd").value_or(ctx.project_path)},
                 {"timeout_ms", arg_u64(job_args, "timeout_ms").value_or(limit_ms)}};
    if (job_args.is_object() && job_args.contains("env")) rebuilt["env"] = job_args.at("env");
    job_args = std::move(rebuilt);
    tool = "local_exec";
  }
  if (tool == "local_exec") {
    // Matters only for a direct local_exec call, as the rebuilt arguments above are an object by
    // construction. It must come before the writes below, which need an object.
    if (!job_args.is_object()) return ArmReply::done(fail("job_start: args должен быть объектом"));
    // A background command of nothing would answer "running" and end at once.
    if (auto refusal = missing_required_arg("local_exec", job_args)) return ArmReply::done(fail("job_start: " + *refusal));
    // A timeout inside args is kept as given, while kill_childs on the next line replaces whatever
    // args held.
    if (!job_args.contains("timeout_ms")) job_args["timeout_ms"] = limit_ms;
    job_args["kill_childs"] = kill_childs;
  }

  // The guard comes before the start, so a refused or stopped call gets no job id and starts
  // nothing.
  Guard g = guard_client_job(tool, job_args, ctx, stop, "job_start");
  if (g.kind == Guard::Stopped) return ArmReply::stopped();
  if (g.kind == Guard::Refused) return ArmReply::done(fail(std::move(g.text)));

  // A call outside a chat starts its job with an empty chat id.
  const std::string id = hub::start_job(
      hub::JobStart{ctx.hub, tool, std::move(job_args), limit_ms, ctx.chat ? ctx.chat->chat_id : std::string()}, jobs);
  return ArmReply::done(json{{"job_id", id}, {"ok", true}, {"status", "running"}, {"timeout_ms", limit_ms}, {"tool", tool}});
}

ArmReply job_output(const json& args, const agent::ToolExecContext& ctx, std::stop_token stop, hub::JobRegistry& jobs) {
  const std::string id = trimmed_text(args, "id");
  if (id.empty()) return ArmReply::done(fail("job_output: нужен id"));
  // The cap of 10^12 ms, some 31 years, keeps the deadline from overflowing: it is 10^18 ns, and a
  // signed 64-bit count holds about 9.2 * 10^18.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(
                                           arg_u64(args, "wait_ms").value_or(0), 1'000'000'000'000ULL));
  const std::size_t budget = job_output_budget(ctx.llm.context_size);
  std::optional<hub::JobRecord> rec;
  while (true) {
    // The record is fetched anew on each round and before the deadline is tested, so a wait of 0
    // still takes one look and reports the present state.
    rec = jobs.get(id);
    if (!rec) return ArmReply::done(json{{"error", "job not found"}, {"id", id}, {"ok", false}});
    if (rec->done || Clock::now() >= deadline) break;
    // Sleeps until the next poll or the deadline, whichever is earlier: a wait of 120 ms looks at
    // about 0, 50, 100 and 120 ms.
    if (!rt::pause_until(std::min(deadline, Clock::now() + kOutputPoll), stop))
      return ArmReply::stopped();
  }
  // Only the text is cut to the budget; output_chars below is measured on the whole output, so the
  // reader can tell how much was left out.
  const auto cut = hub::truncate_to_token_budget(rec->output, budget);
  json view = hub::job_to_json(*rec);
  return ArmReply::done(json{{"done", rec->done},
                             {"elapsed_ms", view["elapsed_ms"]},
                             {"error", rec->error},
                             {"id", rec->id},
                             {"limit_tokens", budget},
                             {"ok", true},
                             {"output", cut.text},
                             {"output_chars", rec->output.size()},
                             {"output_tokens", cut.tokens},
                             {"status", rec->status},
                             {"tool", rec->tool},
                             {"truncated", cut.truncated}});
}

ArmReply run_python(const json& args, const agent::ToolExecContext& ctx, std::stop_token stop) {
  const auto code = arg_text(args, "code");
  // Blankness is tested on a trimmed view, but the code is sent as written, because leading spaces
  // carry meaning in Python.
  if (!code || core::trim(*code).empty()) return ArmReply::done(fail("run_python: пустой code"));
  json job{{"cmd", *code},
           {"cwd", ctx.project_path},
           {"kind", "python"},
           {"timeout_ms", arg_u64(args, "timeout_ms").value_or(60000)}};
  auto r = send_client_job("local_exec", prepare_client_job_args("local_exec", std::move(job), ctx.project_path), ctx, stop,
                           "run_python");
  if (!r) return ArmReply::stopped();
  return ArmReply::done(std::move(*r));
}

}  // namespace

std::size_t job_output_budget(std::uint64_t context_size) {
  // The fraction is dropped: a context of 100'000 gives 30'000, while 8'000 gives 2'400 and is
  // raised to 4'096.
  const auto b = static_cast<std::size_t>(static_cast<double>(context_size) * 0.3);
  return std::max<std::size_t>(b, 4096);
}

ArmReply run_job_tool(std::string_view name, const json& args, const agent::ToolExecContext& ctx, std::stop_token stop,
                      const std::shared_ptr<hub::JobRegistry>& jobs) {
  if (name == "job_start") return job_start(args, ctx, stop, jobs);
  if (name == "job_output") return job_output(args, ctx, stop, *jobs);
  if (name == "job_kill") return ArmReply::done(hub::kill_job(trimmed_text(args, "id"), *jobs));
  if (name == "job_list") return ArmReply::done(hub::list_jobs(*jobs));
  if (name == "run_python") return run_python(args, ctx, stop);
  return ArmReply::not_mine();
}

}  // namespace qyx::tools
