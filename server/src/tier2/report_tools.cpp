#include "tier2/report_tools.hpp"

#include <utility>

#include "llm/session_stats.hpp"
#include "tier2/command_words.hpp"
#include "tools/client_jobs.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

tools::ArmReply report_generate(const T2Call& call) {
  const std::string path = call.ctx.project_path + "/SESSION_REPORT.md";
  // A chat without a project has no folder to write into: not the root of the client's disk.
  if (call.ctx.project_path.empty())
    return tools::ArmReply::done(json{{"error", "report_generate: нет папки проекта"}, {"ok", false}, {"path", path}});
  const json job{{"action", "write"}, {"content", session_report_text(llm::session_stats_json())}, {"path", path}};
  auto answer = tools::client_local_fs(call.ctx, job, call.stop, call.name);
  if (!answer) return tools::ArmReply::stopped();
  json out{{"path", path}};
  // A refused or failed write is told, not passed off as a written report.
  if (const json* e = json_get(*answer, "error"); e && !e->is_null()) {
    out["ok"] = false;
    out["error"] = *e;
  }
  return tools::ArmReply::done(std::move(out));
}

}  // namespace

std::string session_report_text(const json& stats) {
  return "# Отчёт сессии\n\nturns: " + member_or_null(stats, "turns").dump() +
         "\ntokens: " + member_or_null(stats, "tokens").dump() + "\n";
}

tools::ArmReply report_tool(const T2Call& call) {
  const std::string_view name = call.name;
  if (name == "report_generate") return report_generate(call);
  if (name == "reflect_trajectory") return tools::ArmReply::done(json{{"stats", llm::session_stats_json()}});
  if (name == "self_tune")
    return tools::ArmReply::done(json{{"hints", json::array()}, {"tps", member_or_null(llm::session_stats_json(), "tps")}});
  return tools::ArmReply::not_mine();
}

}  // namespace qyx::tier2
