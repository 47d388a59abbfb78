#include "api/ops_stats_routes.hpp"

#include <nlohmann/json.hpp>

#include "agent/subagent_registry.hpp"
#include "catalog/fit_tool_schemas.hpp"
#include "common/core/strings.hpp"
#include "common/net/query_fields.hpp"
#include "llm/llm_settings.hpp"
#include "llm/pricing.hpp"
#include "llm/session_stats.hpp"
#include "plugins/plugin_services.hpp"
#include "runner/turn_wiring.hpp"
#include "store/chat_ops.hpp"

namespace qyx::api {

using nlohmann::json;

// The session's cost is the sum of its turns' costs as each was priced when it ran (a turn on
// this machine's endpoint costs nothing): its tokens are never priced again at this hour's rate
// with the default endpoint's tier. The record keeps the price table's fields (tier, peak,
// prices, source) for the statistics window, without per-part amounts of its own.
net::Response handle_get_session_stats(const AppState&, net::Request&) {
  const llm::LlmSettings settings = llm::llm_settings();
  json session = llm::session_stats_json();
  json cost = llm::compute_turn_cost(settings.model, 0, 0, 0);
  cost.erase("parts");
  cost["total_usd"] = session.is_object() && session.contains("cost_usd") ? session["cost_usd"] : json(0.0);
  return net::Response::json(200, json{{"cost", std::move(cost)}, {"session", std::move(session)}});
}

net::Response handle_list_subagents(const AppState&, net::Request&) {
  return net::Response::json(200, json{{"ok", true}, {"subagents", agent::subagent_registry().list_subagents()}});
}

net::Response handle_get_tool_catalog(const AppState& state, net::Request& req) {
  auto q = net::query_fields(req, {{"chat"}, {"pack"}});
  if (!q) return q.error();
  std::vector<std::string> packs, mcp;
  std::optional<std::vector<std::string>> chat_plugins;
  if (auto chat_id = q->find("chat"); chat_id != q->end()) {
    if (state.store)
      if (auto chat = store::load_chat(*state.store, chat_id->second)) {
        packs = chat->tool_packs;
        mcp = chat->mcp_servers;
        chat_plugins = chat->active_plugins;
      }
  } else if (auto pack = q->find("pack"); pack != q->end()) {
    std::string_view rest = pack->second;
    while (true) {
      const auto comma = rest.find(',');
      auto t = core::trim(rest.substr(0, comma));
      if (!t.empty()) packs.emplace_back(t);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The list exactly as the turn's own binding builds it.
  const auto plugins = chat_plugins ? *chat_plugins : plugins::load_active_plugins();
  const auto& build = runner::turn_deps().tool_list;
  const agent::SharedToolList list = build ? build(hub_for(state, req), mcp, packs, plugins, 0) : nullptr;
  const std::vector<llm::ToolDef> empty;
  const std::vector<llm::ToolDef>& tools = list ? list->defs : empty;
  json names = json::array();
  for (const auto& t : tools) {
    std::string name;
    if (t.is_object())
      if (auto f = t.find("function"); f != t.end() && f->is_object())
        if (auto n = f->find("name"); n != f->end() && n->is_string()) name = n->get<std::string>();
    names.push_back(std::move(name));
  }
  const auto [chars, tokens] = catalog::count_json_tokens(tools);
  const std::uint64_t budget = catalog::schema_budget_tokens();
  return net::Response::json(200, json{{"count", tools.size()},
                                       {"mcp", mcp},
                                       {"packs", packs},
                                       {"schema_budget_tokens", budget},
                                       {"schema_chars", chars},
                                       {"schema_over_budget", tokens > budget},
                                       {"schema_tokens", tokens},
                                       {"tools", std::move(names)}});
}

}  // namespace qyx::api
