/*
 * Answers four tools about the session and the client's tool chain, two of them with the same
 * report. session_tools returns nothing for a foreign name, which is not the same as a stopped
 * reply: that one is an answer. The report asks the client for symbols first, then for a project
 * check, and a stop during either wait ends it without a partial result.
 */
#include "tier2/session_tools.hpp"

#include "common/core/time.hpp"
#include "llm/session_stats.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"
#include "workflow/data_files.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

tools::ArmReply degradation_report(const T2Call& call) {
  auto symbols = project_symbols(call);
  if (!symbols) return tools::ArmReply::stopped();
  auto check = tools::client_job_value("local_check_project", json{{"path", call.ctx.project_path}}, call.ctx, call.stop,
                                       call.name);
  if (!check) return tools::ArmReply::stopped();
  // Points into `check`, so its value is copied into the answer; a check without an engine reports
  // null.
  const json* engine = json_get(*check, "engine");
  return tools::ArmReply::done(
      json{{"check_ok", !has_error(*check)}, {"engine", engine ? *engine : json()}, {"symbols_ok", !has_error(*symbols)}});
}

tools::ArmReply context_checkpoint(const T2Call& call) {
  const json line{{"note", tools::arg_str(call.args, "note")}, {"stats", llm::session_stats_json()}, {"ts", core::now_rfc3339()}};
  return tools::ArmReply::done(json{{"ok", workflow::append_data_line("checkpoints.jsonl", line).has_value()}});
}

}  // namespace

std::optional<json> project_symbols(const T2Call& call) {
  // An empty query with a small limit is enough for degradation_report, which looks only for an
  // `error` key.
  return tools::client_job_value("local_symbols", json{{"limit", 10}, {"path", call.ctx.project_path}, {"query", ""}},
                                 call.ctx, call.stop, call.name);
}

std::optional<tools::ArmReply> session_tools(const T2Call& call) {
  if (call.name == "perf_regression") {
    const json stats = llm::session_stats_json();
    const json* turns = json_get(stats, "turns");
    return tools::ArmReply::done(json{{"check_ms", turns ? *turns : json()}});
  }
  if (call.name == "degradation_report" || call.name == "toolkit_health") return degradation_report(call);
  if (call.name == "context_checkpoint") return context_checkpoint(call);
  return std::nullopt;
}

}  // namespace qyx::tier2
