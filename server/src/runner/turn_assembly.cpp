#include "runner/turn_assembly.hpp"

#include <algorithm>

#include "agent/mcp_catalog.hpp"
#include "agent/prompt_sections.hpp"
#include "agent/round_request.hpp"
#include "agent/vision.hpp"
#include "common/core/json_value.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "llm/context_probe.hpp"
#include "llm/session_stats.hpp"
#include "llm/token_count_cache.hpp"
#include "llm/usage_log.hpp"
#include "plugins/plugin_services.hpp"
#include "runner/compaction.hpp"
#include "runner/history_select.hpp"
#include "runner/plan_services.hpp"
#include "runner/prompt_classify.hpp"
#include "runner/turn_merge.hpp"
#include "runner/turn_prompt.hpp"
#include "runner/turn_wiring.hpp"
#include "store/trace.hpp"
#include "tools/turn_planner.hpp"

namespace qyx::runner {

using nlohmann::json;

namespace {

json member_or_null(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? json(nullptr) : *it;
}

bool is_true(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

struct CatalogFigures {
  json trace;
  std::vector<std::string> enabled;
};

CatalogFigures catalog_figures(const json& catalog) {
  CatalogFigures f;
  std::size_t servers = 0, enabled = 0, tools = 0;
  if (catalog.is_object())
    if (auto s = catalog.find("servers"); s != catalog.end() && s->is_array()) {
      servers = s->size();
      for (const auto& e : *s) {
        if (!e.is_object()) continue;
        if (is_true(e, "enabled")) {
          ++enabled;
          if (auto n = e.find("name"); n != e.end() && n->is_string()) f.enabled.push_back(n->get<std::string>());
        }
        if (auto t = e.find("tools"); t != e.end() && t->is_array()) tools += t->size();
      }
    }
  f.trace = json{{"loading", member_or_null(catalog, "loading")}, {"servers", servers}, {"enabled", enabled}, {"tools", tools}};
  return f;
}

std::string turn_message(const store::Chat& chat, const SendReq& req) {
  if (!req.regen) return req.message;
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it)
    if (it->role == "user") return it->content;
  return req.message;
}

const agent::TurnDeps& deps_of(const TurnServices& services) { return services.deps ? *services.deps : turn_deps(); }

// The stand-in counter when one is set (the shared cache holds the real tokenizer's counts
// only), else the shared cache, whose counts the turn's rounds then reuse.
agent::TokenCounter counter_of(const TurnServices& services) {
  const auto& d = deps_of(services);
  return d.count_tokens ? d.count_tokens : llm::message_token_cache().counter();
}

std::uint64_t count_with(const TurnServices& services, std::string_view text) { return counter_of(services)(text); }

// `chosen` and, after them, the brief's servers not among them.
std::vector<std::string> with_brief_servers(std::vector<std::string> chosen, const json& brief) {
  if (const json* m = brief.is_object() && brief.contains("mcp_servers") ? &brief["mcp_servers"] : nullptr; m && m->is_array())
    for (const auto& v : *m)
      if (v.is_string() && v.get<std::string>() != "__none__" &&
          std::find(chosen.begin(), chosen.end(), v.get<std::string>()) == chosen.end())
        chosen.push_back(v.get<std::string>());
  return chosen;
}

}  // namespace

std::vector<std::string> turn_tool_mcp_servers(bool project_manager, const store::Chat& chat) {
  // The servers the user chose are offered in every turn, a simple one too.
  if (project_manager || chat.chosen_mcp_servers) return chat.mcp_servers;
  return {"__none__"};
}

agent::SharedToolList turn_tool_list(const agent::TurnDeps& deps, const hub::HubDispatchPtr& hub,
                                     const store::Chat& chat, bool project_manager, std::uint64_t context_size) {
  agent::SharedToolList list;
  if (deps.tool_list) {
    const std::vector<std::string> plugins = chat.active_plugins ? *chat.active_plugins : plugins::load_active_plugins();
    list = deps.tool_list(hub, turn_tool_mcp_servers(project_manager, chat), chat.tool_packs, plugins, context_size);
  }
  return list ? list : agent::share_tool_list({});
}

TurnPlanning plan_send_turn(const TurnServices& services, const std::string& chat_id, store::Chat& chat,
                            const SendReq& req) {
  TurnPlanning out;
  auto trace = [&](const char* kind, json payload) { store::trace_event(chat_id, kind, std::move(payload)); };
  TurnPlan& plan = out.plan;
  out.message = turn_message(chat, req);
  const std::string& message = out.message;

  // 1. Count the turn.
  if (!chat.stats.is_object()) chat.stats = json::object();
  chat.stats["turns"] = core::count_member(chat.stats, "turns").value_or(0) + 1;
  llm::save_session_stats_locked();

  // 2-3. Endpoint and mode.
  out.llm = llm::resolve_chat_llm(chat);
  const llm::LlmSettings& endpoint = out.llm;
  plan.project_manager = classify_prompt_complexity(message, req.images.size());
  plan.reasoning_budget = budget_of(endpoint.context_size, plan.project_manager ? 0.3 : 0.12);
  trace("agent_mode", json{{"mode", plan.project_manager ? "project_manager" : "simple"},
                           {"reasoning_budget", plan.reasoning_budget}});

  // 4. MCP catalogue.
  const json catalog = plan.project_manager ? agent::load_local_mcp_catalog(services.hub)
                                            : json{{"loading", false}, {"servers", json::array()}};
  CatalogFigures figures = catalog_figures(catalog);
  trace("mcp_catalog", figures.trace);

  // 5-8. Skills catalogue, explicit skills, brief, suggestions.
  const auto skill_catalog = agent::load_skill_catalog(chat.project_path);
  const auto explicit_list = explicit_skills(req.skills, chat.skills, skill_catalog);
  out.brief = build_prompt_brief(message, chat.project_path, skill_catalog, catalog);
  const json& brief = out.brief;
  const auto suggestions =
      explicit_list.empty() ? suggest_skills(message, chat.project_path, 6) : std::vector<json>{};
  trace("brief", json{{"items", member_or_null(brief, "items")},
                      {"skills", member_or_null(brief, "skills")},
                      {"mcp_servers", member_or_null(brief, "mcp_servers")},
                      {"packs", member_or_null(brief, "packs")},
                      {"semantic_skills", suggestions},
                      {"explicit_skills", explicit_list}});

  // 9. The turn's start.
  out.started = std::chrono::steady_clock::now();
  out.stats_before = chat.stats;
  trace("turn_start", json{{"user", std::string(core::utf8_prefix(message, 4000))},
                           {"model", endpoint.model},
                           {"auto_tune", chat.auto_tune},
                           {"project", chat.project_path},
                           {"history_messages", chat.messages.size()},
                           {"temperature", core::finite_or_null(chat.temperature)},
                           {"reasoning_effort", core::value_or_null(chat.reasoning_effort)},
                           {"yolo", chat.yolo_enabled},
                           {"super", chat.super_mode}});

  // 10-11. The plan.
  std::optional<agent::PlannerChoice> choice;
  if (plan.project_manager && chat.auto_tune && endpoint.model != "fake") {
    choice = tools::plan_turn({std::string(message), chat.project_path, skill_catalog, figures.enabled, endpoint});
    if (choice) plan.source = "llm-plan";
  }
  if (!choice) choice = heuristic_plan(message, figures.enabled);
  if (auto m = brief.is_object() ? brief.find("mcp_servers") : brief.end();
      brief.is_object() && m != brief.end() && m->is_array() && !m->empty()) {
    choice->mcp_servers.clear();
    for (const auto& v : *m)
      if (v.is_string()) choice->mcp_servers.push_back(v.get<std::string>());
  }

  // 12-14. Skills, packs, skill texts.
  SkillSelection selection = select_skills(explicit_list, choice->skills, brief, suggestions, skill_catalog, message);
  if (selection.source) plan.source = *selection.source;
  // The user's chosen packs and servers hold: the brief may add to them for this turn, the plan
  // never replaces them.
  chat.tool_packs = merge_turn_packs(chat.chosen_packs.value_or(choice->tool_packs), member_or_null(brief, "packs"));
  chat.mcp_servers = chat.chosen_mcp_servers ? with_brief_servers(*chat.chosen_mcp_servers, brief) : choice->mcp_servers;
  out.skills = load_turn_skills(selection.names, [&](const std::string& name) {
    return agent::load_skill_body(name, chat.project_path);
  });
  for (const auto& s : out.skills) plan.skills.push_back(s.name);
  if (!plan.skills.empty()) count_skill_uses(plan.skills);

  // 15-16. Temperature, thinking, config; first store of the plan.
  plan.local_qwen = is_local_qwen(endpoint);
  if (!plan.local_qwen) plan.temperature = choice->temperature;
  plan.thinking = plan_thinking(choice->thinking);
  plan.packs = chat.tool_packs;
  plan.mcp = chat.mcp_servers;
  trace("plan", json{{"source", plan.source},
                     {"skill", plan.skills.empty() ? json(nullptr) : json(plan.skills.front())},
                     {"skills", plan.skills},
                     {"thinking", core::value_or_null(plan.thinking)},
                     {"temperature", core::finite_or_null(plan.temperature)},
                     {"packs", plan.packs},
                     {"mcp", plan.mcp}});
  // The plan is stored with the history's anchor by the turn's first store of its conversation
  // (GenerationInput::plan_unsaved): a save of its own in between held the store once more per
  // turn for nothing a reader could use.
  chat.updated_at = core::now_rfc3339();

  // 17-19. Compaction budget, tool list, history budget.
  out.budget = context::resolve_compact_policy(
      endpoint, output_reserve(chat.max_tokens ? std::optional<std::uint64_t>(*chat.max_tokens) : std::nullopt, endpoint.context_size));
  const auto tools = turn_tool_list(deps_of(services), services.hub, chat, plan.project_manager, endpoint.context_size);
  out.tool_tokens = count_with(services, tools->text);
  std::uint64_t skill_tokens = 0;
  for (const auto& s : out.skills) skill_tokens += count_with(services, s.text) + 16;
  out.history_budget = budget_after_skills(
      send_history_budget(out.budget.threshold_tokens, out.tool_tokens, plan.project_manager, endpoint.context_size),
      skill_tokens);
  // Within what the window leaves once the answer's reserve, the tools and the skills are held.
  const std::uint64_t room = window_history_room(
      endpoint.context_size, agent::output_allowance(endpoint.max_tokens, chat.max_tokens, endpoint.context_size),
      out.tool_tokens);
  out.history_budget = std::min(out.history_budget, room > skill_tokens ? room - skill_tokens : 0);

  // 20. History selection.
  out.history_summary = chat.history_summary;
  HistoryPick pick =
      select_history_messages(chat.messages, chat.history_anchor, out.history_budget, counter_of(services));
  if (pick.start != chat.history_anchor) out.anchor_change = std::make_pair(chat.history_anchor, pick.start);
  // A summary that fell back to the digest is asked for again, over all the digest stands for.
  if (is_fallback_summary(chat.history_summary))
    if (auto retry = summary_retry(chat.messages, chat.history_anchor)) {
      out.anchor_change = std::make_pair(retry->from, std::max<std::uint64_t>(pick.start, chat.history_anchor));
      out.history_summary = std::move(retry->previous);
      out.summary_retry_only = pick.start == chat.history_anchor;
    }
  chat.history_anchor = pick.start;
  out.history = std::move(pick.items);

  // 21-23. Web results, skill texts, the brief's block.
  attach_web_results(out.history, message, trace);
  attach_skill_blocks(out.history, out.skills, trace);
  attach_brief_block(out.history, brief, trace);
  out.images = chat.messages.empty() ? std::vector<std::string>{} : chat.messages.back().images;
  return out;
}

void finish_send_prompt(const std::string& chat_id, store::Chat& chat, const SendReq& req, TurnPlanning& planned) {
  auto trace = [&](const char* kind, json payload) { store::trace_event(chat_id, kind, std::move(payload)); };
  std::string prompt = system_prompt_head(req.system, planned.plan.project_manager, chat, trace);
  std::optional<llm::LlmSettings> vision;  // resolved and probed once, before the first chunk
  describe_images(planned.history, planned.images, chat,
                  [&](const std::vector<std::string>& images, const std::string& instruction) {
                    if (!vision) {
                      vision = llm::resolve_chat_llm(chat);
                      if (auto n = llm::probe_context_length_once(*vision); n && *n > 0)
                        vision->context_size = std::min(vision->context_size, *n);
                    }
                    // Each batch is one of the turn's requests: traced and counted in the chat's
                    // stats, which the turn's statistics take their figures from.
                    trace("llm_request", json{{"round", 0}, {"model", vision->model}, {"purpose", "vision"},
                                              {"images", images.size()}});
                    std::optional<llm::LlmUsage> usage;
                    auto described = agent::request_vision_description(*vision, images, instruction, {}, &usage);
                    if (usage) llm::add_usage_to_totals(chat.stats, *usage);
                    llm::record_request_usage(chat_id, usage);
                    return described;
                  });
  planned.system_prompt = system_prompt_tail(std::move(prompt), chat);
  attach_context_blocks(planned.history, chat, planned.message, trace);
  if (auto sent = last_user_content(planned.history)) {
    for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it)
      if (it->role == "user") {
        it->sent_content = *sent;
        break;
      }
  }
  // The plan, the history's anchor and what the user's message was sent as are stored by the
  // turn with its first resume point (GenerationInput::plan_unsaved): one save before the
  // request instead of two, each waiting behind every other chat's saves of the moment.
}

}  // namespace qyx::runner
