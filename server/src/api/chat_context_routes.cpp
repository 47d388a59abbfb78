/*
 * Measures what a chat's next request would carry, and builds a prompt's brief. The context
 * handler loads the chat, settles the model's settings and real window size, and derives the
 * compaction budget, the history pick and the tool list from that one window. It uses the runner's
 * own functions for this, so the figures follow the same rules as a real turn. Gaps in the loaded
 * chat are filled in that copy alone and never written back.
 */
#include "api/chat_context_routes.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent/mcp_catalog.hpp"
#include "agent/prompt_sections.hpp"
#include "agent/prompt_services.hpp"
#include "api/chat_frame.hpp"
#include "catalog/fit_tool_schemas.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "context/compact_policy.hpp"
#include "llm/context_probe.hpp"
#include "llm/llm_settings.hpp"
#include "llm/tokenizer.hpp"
#include "runner/history_select.hpp"
#include "runner/plan_services.hpp"
#include "runner/prompt_classify.hpp"
#include "runner/turn_assembly.hpp"
#include "runner/turn_plan.hpp"
#include "runner/turn_wiring.hpp"

namespace qyx::api {

// An absent project is handled as an empty string from the path check onwards.
struct BriefReq {
  std::string message;
  std::optional<std::string> project;  // null or absent: the server-wide skills only
};

}  // namespace qyx::api

namespace qyx::core {
inline constexpr FieldOps kBriefReqFields[] = {
    required<&api::BriefReq::message>("message"),
    field<&api::BriefReq::project>("project"),
};
inline constexpr RecordSpec kBriefReqSpec{"BriefReq", kBriefReqFields};
template <>
struct RecordTraits<api::BriefReq> : RecordOf<kBriefReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

using nlohmann::json;

namespace {

// The mode the send gives the chat's newest user message (simple mode with none).
bool forecast_project_manager(const store::Chat& chat) {
  // Scans from the end, so later assistant or tool messages are skipped and only the latest user
  // message decides; its image count matters as well as its text.
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it)
    if (it->role == "user") return runner::classify_prompt_complexity(it->content, it->images.size());
  return false;
}

// Counts only the messages that fit the history budget of this window, not the whole chat. The
// anchor returned is where that pick starts, which can differ from the stored anchor reported
// under "compaction".
json history_view(const store::Chat& chat, std::uint64_t context_limit) {
  const runner::HistoryPick pick = runner::select_history_messages(chat.messages, chat.history_anchor,
                                                                   runner::history_token_budget(context_limit));
  std::uint64_t chars = 0, tokens = 0;
  for (const auto& item : pick.items) {
    chars += core::utf8_length(item.role) + core::utf8_length(item.content);
    // Each message costs its role, its content and a flat 4 tokens: a role of 1 token with a
    // content of 10 adds 15.
    tokens += llm::count_tokens(item.role) + llm::count_tokens(item.content) + 4;
  }
  return json{{"anchor", pick.start}, {"chars", chars}, {"messages", pick.items.size()}, {"tokens", tokens}};
}

}  // namespace

net::Response handle_get_chat_context(const AppState& state, net::Request& req) {
  auto chat = chat_of(state, req);
  if (!chat) return chat.error();
  return guarded([&]() -> net::Response {
    llm::LlmSettings settings = llm::resolve_chat_llm(*chat);
    const std::uint64_t context_limit = llm::probed_context_size(settings);
    // The probed size replaces the configured one before the compaction policy reads the settings,
    // so the budget and the reported limit rest on the same window.
    settings.context_size = context_limit;
    const std::optional<std::uint64_t> max_tokens =
        chat->max_tokens ? std::optional<std::uint64_t>(*chat->max_tokens) : std::nullopt;
    // The output reserve depends on the chat's own max_tokens when it has one; otherwise the
    // callee receives nullopt and has only the window to go by.
    const context::CompactBudget budget =
        context::resolve_compact_policy(settings, runner::output_reserve(max_tokens, context_limit));

    // A chat no turn has planned yet gets its packs at its first send: those of a message that
    // names none, which is what that first request then carries.
    if (chat->tool_packs.empty()) {
      // Must come before the tool list is built, which reads the packs and servers from this chat.
      const agent::PlannerChoice first = runner::heuristic_plan("", {});
      chat->tool_packs = runner::merge_turn_packs(first.tool_packs, json(nullptr));
      chat->mcp_servers = first.mcp_servers;
    }
    // The tool list of the chat's next request, by the code that builds the request (it may ask
    // the desktop client): the mode of its newest user message, its packs, plugins and window.
    const agent::SharedToolList tools =
        runner::turn_tool_list(runner::turn_deps(), hub_for(state, req), *chat, forecast_project_manager(*chat), context_limit);
    // Measures the tool definitions as JSON, so long descriptions and parameter schemas count, not
    // just the number of tools.
    const auto [schema_chars, schema_tokens] = catalog::count_json_tokens(tools->defs);

    std::string todo;
    // Rendered to text because the tail is measured as the model would read it, not as stored
    // items.
    agent::render_todo_list(chat->todos, "", 0, todo);

    return json_answer(json{
        {"chat", chat->id},
        {"compact",
         {{"retain", budget.retain_tokens}, {"summary_max", budget.summary_max_tokens}, {"threshold", budget.threshold_tokens}}},
        {"compaction", {{"anchor", chat->history_anchor}, {"summary_chars", core::utf8_length(chat->history_summary)}}},
        {"context_limit", context_limit},
        {"history", history_view(*chat, context_limit)},
        {"model", settings.model},
        {"ok", true},
        {"project", chat->project_path},
        {"schema", {{"chars", schema_chars}, {"tokens", schema_tokens}, {"tools", tools->defs.size()}}},
        {"system_chars", core::utf8_length(chat->system_prompt) + core::utf8_length(runner::base_system_prompt())},
        {"tail",
         {{"state_chars", core::utf8_length(chat->state)},
          {"todo_chars", core::utf8_length(todo)},
          {"tool_history_chars", core::utf8_length(runner::render_tool_history(chat->tool_events))}}},
    });
  });
}

net::Response handle_build_brief(const AppState& state, net::Request& req) {
  auto body = record_body<BriefReq>(req);
  if (!body) return body.error();
  if (auto bad = project_path_refusal(body->project.value_or(""), true)) return *bad;
  return guarded([&]() -> net::Response {
    const std::string project = body->project.value_or("");
    // The catalog is asked for through the hub bound to the caller's client, so the brief reflects
    // that client's servers.
    const json mcp = agent::load_local_mcp_catalog(hub_for(state, req));
    const auto skills = agent::load_skill_catalog(project);
    return json_answer(runner::build_prompt_brief(body->message, project, skills, mcp));
  });
}

}  // namespace qyx::api
