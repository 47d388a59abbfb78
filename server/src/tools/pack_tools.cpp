/*
 * Checks the model's arguments for the two tools, then changes state that belongs to the running
 * turn. Pack names pass the catalogue's name test and are merged into the turn's pack list through
 * agent::with_cell. Planning again gathers the chat's task, the client's MCP servers and the skill
 * catalogue into a PlanRequest and runs plan_turn; the choice goes as JSON to the trace, the event
 * and the reply, and as it is into the chat's pending_plan. The stop token is looked at after each
 * of the two waits, and a stop seen there leaves the pending plan as it was.
 */
#include "tools/pack_tools.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "agent/prompt_services.hpp"
#include "catalog/tool_catalog.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "llm/turn_event.hpp"
#include "store/trace.hpp"
#include "tools/turn_planner.hpp"

namespace qyx::tools {

namespace {

using nlohmann::json;

constexpr std::uint64_t kCatalogJobSecs = 900;
constexpr std::size_t kTraceTaskChars = 2000;

// The names of the client's enabled MCP servers; none when there is no client or the job fails.
std::vector<std::string> enabled_mcp_servers(const agent::ToolExecContext& ctx, std::stop_token stop) {
  std::vector<std::string> names;
  if (!ctx.hub) return names;
  const auto reply = ctx.hub->dispatch_job("local_mcp_catalog", json::object(), kCatalogJobSecs, stop);
  if (!reply || !reply->is_object()) return names;
  const auto servers = reply->find("servers");
  if (servers == reply->end() || !servers->is_array()) return names;
  for (const auto& s : *servers) {
    if (!s.is_object()) continue;
    const auto enabled = s.find("enabled");
    const auto name = s.find("name");
    // An entry counts only when `enabled` is the boolean true and `name` is text; {"enabled": 1,
    // "name": "x"} is passed over.
    if (enabled != s.end() && enabled->is_boolean() && enabled->get<bool>() && name != s.end() && name->is_string())
      names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace

json applied_plan_json(const agent::PlannerChoice& choice) {
  return json{{"mcp", choice.mcp_servers},
              {"packs", choice.tool_packs},
              {"skill", core::value_or_null(choice.skill)},
              {"source", "self-tune"},
              {"temperature", core::finite_or_null(choice.temperature)},
              {"thinking", core::value_or_null(choice.thinking)}};
}

ArmReply use_tools(const json& args, const agent::ToolExecContext& ctx) {
  std::vector<std::string> asked;
  if (args.is_object())
    if (const auto packs = args.find("packs"); packs != args.end() && packs->is_array())
      for (const auto& p : *packs)
        if (p.is_string()) asked.push_back(p.get<std::string>());
  // Entries that are not text were dropped above, so [1, null] is handed on as not_mine. Text that
  // names no known pack is claimed and answered with an error instead.
  if (asked.empty()) return ArmReply::not_mine();

  // Unknown names are dropped without a word as long as one known name is left. A name asked for
  // twice stays twice in `activated`, but `add` puts it into the pack list once.
  std::vector<std::string> activated;
  for (auto& name : asked)
    if (catalog::is_tool_pack_name(name)) activated.push_back(std::move(name));
  if (activated.empty()) return ArmReply::done(std::unexpected(std::string("use_tools: неизвестные packs")));

  std::vector<std::string> now;
  // `now` is copied in the same step as the merge, so the reply shows the list as this call left
  // it. With no pack cell, `list` is `now` itself, which starts empty and ends with the distinct
  // activated names.
  auto add = [&](std::vector<std::string>& list) {
    for (const auto& name : activated)
      if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
    now = list;
  };
  if (ctx.packs)
    agent::with_cell(ctx.packs, add);
  else
    add(now);
  return ArmReply::done(json{{"activated", activated}, {"note", "инструменты обновятся в следующем раунде"},
                             {"packs", now}});
}

ArmReply self_tune(const json& args, const agent::ToolExecContext& ctx, std::stop_token stop) {
  // The chat supplies the task text, the id for the trace and the slot for the plan, so there is
  // nothing to work on without one.
  if (!ctx.chat) return ArmReply::done(std::unexpected(std::string("self_tune: нет контекста чата")));
  std::string reason;
  if (args.is_object())
    if (const auto r = args.find("reason"); r != args.end() && r->is_string())
      reason = std::string(core::trim(r->get_ref<const std::string&>()));
  const std::string& task = ctx.chat->user_text;

  PlanRequest req;
  req.task = reason.empty() ? task : task + "\n\nПричина пере-самонастройки: " + reason;
  req.project_path = ctx.project_path;
  req.mcp_servers = enabled_mcp_servers(ctx, stop);
  // enabled_mcp_servers gives the same empty list for a failed job as for a client with no enabled
  // servers, so only the token shows that the turn was stopped.
  if (stop.stop_requested()) return ArmReply::stopped();
  req.skills = agent::load_skill_catalog(ctx.project_path);
  req.llm = ctx.llm;
  const auto choice = plan_turn(req, stop);
  // Tested before the missing choice, so that a stopped wait is not reported as a planner that
  // gave no answer.
  if (stop.stop_requested()) return ArmReply::stopped();
  if (!choice) return ArmReply::done(std::unexpected(std::string("self_tune: планировщик не ответил")));

  const json applied = applied_plan_json(*choice);
  store::trace_event(ctx.chat->chat_id, "self_tune",
                     json{{"plan", applied}, {"reason", reason}, {"task", std::string(core::utf8_prefix(task, kTraceTaskChars))}});
  // The slot takes the whole new choice: a plan still waiting there is replaced, not merged.
  agent::with_cell(ctx.chat->pending_plan, [&](std::optional<agent::PlannerChoice>& slot) { slot = *choice; });
  // A closed stream only means nobody is watching; the choice is stored all the same.
  auto events = ctx.events;
  llm::send_event(events, "config", applied, stop);
  return ArmReply::done(json{{"applied", applied}, {"note", "новые параметры применятся со следующего раунда"}, {"ok", true}});
}

}  // namespace qyx::tools
