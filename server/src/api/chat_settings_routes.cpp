/*
 * Changes a chat's own settings (sampling parameters, prompt, skills, MCP servers, plugins, tool
 * packs and web search) and reads the plugin and tool choices back. Parameters are patched member
 * by member, so what the body leaves out stays as stored. The other setters go through
 * change_from_body with one lambda that edits the chat and one that builds the answer. Those that
 * take a list first ask missing_member, because an absent list would otherwise look like an empty
 * one and wipe the choice.
 */
#include "api/chat_settings_routes.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "agent/prompt_services.hpp"
#include "api/chat_frame.hpp"
#include "catalog/tool_catalog.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "plugins/plugin_services.hpp"

namespace qyx::api {

// An unset field may mean absent or null. The patch handler goes back to the raw body for those
// members where the two differ.
struct ParamsReq {
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> system_prompt;
  std::optional<bool> auto_tune;
  std::optional<std::vector<std::string>> skills;
};
struct ChatMcpReq {
  std::vector<std::string> servers;
};
struct ChatPluginsReq {
  std::vector<std::string> active;
};
struct ChatToolsReq {
  std::vector<std::string> packs;
};
struct WebSearchToggle {
  bool enabled = false;
};

}  // namespace qyx::api

namespace qyx::core {
inline constexpr FieldOps kParamsReqFields[] = {
    field<&api::ParamsReq::temperature>("temperature"),   field<&api::ParamsReq::max_tokens>("max_tokens"),
    field<&api::ParamsReq::reasoning_effort>("reasoning_effort"),
    field<&api::ParamsReq::system_prompt>("system_prompt"), field<&api::ParamsReq::auto_tune>("auto_tune"),
    field<&api::ParamsReq::skills>("skills"),
};
inline constexpr RecordSpec kParamsReqSpec{"ParamsReq", kParamsReqFields};
template <>
struct RecordTraits<api::ParamsReq> : RecordOf<kParamsReqSpec> {};

inline constexpr FieldOps kChatMcpReqFields[] = {field<&api::ChatMcpReq::servers>("servers")};
inline constexpr RecordSpec kChatMcpReqSpec{"ChatMcpReq", kChatMcpReqFields};
template <>
struct RecordTraits<api::ChatMcpReq> : RecordOf<kChatMcpReqSpec> {};

inline constexpr FieldOps kChatPluginsReqFields[] = {field<&api::ChatPluginsReq::active>("active")};
inline constexpr RecordSpec kChatPluginsReqSpec{"ChatPluginsReq", kChatPluginsReqFields};
template <>
struct RecordTraits<api::ChatPluginsReq> : RecordOf<kChatPluginsReqSpec> {};

inline constexpr FieldOps kChatToolsReqFields[] = {field<&api::ChatToolsReq::packs>("packs")};
inline constexpr RecordSpec kChatToolsReqSpec{"ChatToolsReq", kChatToolsReqFields};
template <>
struct RecordTraits<api::ChatToolsReq> : RecordOf<kChatToolsReqSpec> {};

// Required, since the default false would let a body without it switch the search off.
inline constexpr FieldOps kWebSearchToggleFields[] = {required<&api::WebSearchToggle::enabled>("enabled")};
inline constexpr RecordSpec kWebSearchToggleSpec{"WebSearchToggle", kWebSearchToggleFields};
template <>
struct RecordTraits<api::WebSearchToggle> : RecordOf<kWebSearchToggleSpec> {};
}  // namespace qyx::core

namespace qyx::api {

using nlohmann::json;

namespace {

constexpr std::size_t kSystemPromptChars = 8000;
constexpr std::uint32_t kMaxTokensLimit = 200000;

bool is_effort(std::string_view e) { return e == "off" || e == "low" || e == "medium" || e == "high"; }

// Unset values become an explicit null, so the answer has the same members for every chat.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// Built from the saved chat and not from the body, so the caller sees which values were cut,
// dropped or reset.
json params_answer(const store::Chat& c) {
  // The patch handler already turns NaN away, as NaN fails both range comparisons; this covers a
  // value that reached the chat in another way.
  const bool finite = c.temperature && std::isfinite(*c.temperature);
  return json{{"auto_tune", c.auto_tune},
              {"max_tokens", or_null(c.max_tokens)},
              {"ok", true},
              {"reasoning_effort", or_null(c.reasoning_effort)},
              {"skills", c.skills},
              {"system_prompt", c.system_prompt},
              {"temperature", finite ? json(*c.temperature) : json(nullptr)}};
}

}  // namespace

net::Response handle_patch_chat_params(const AppState& state, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  auto body = record_body<ParamsReq>(req);
  if (!body) return body.error();
  // Keeps the difference the optionals lose: a null temperature resets the stored one, while a
  // body without that member leaves it alone.
  const json given = body_members(req);
  return guarded([&]() -> net::Response {
    // The skill catalogue is read from disk before the store is held, for the project the chat
    // has now.
    std::optional<std::vector<std::string>> skills;
    if (body->skills) {
      auto current = chat_of(state, *id);
      if (!current) return current.error();
      const auto catalogue = agent::load_skill_catalog(current->project_path);
      // Set even if no name matches below, so a list of unknown names stores an empty list and
      // does not keep the old skills.
      skills.emplace();
      // Names outside the catalogue are dropped without an error and the caller's order is kept:
      // with a, b and c in the catalogue, a request for c, x, a stores c, a. The break stops a
      // name listed twice in the catalogue from being added twice, but a name repeated in the
      // request stays repeated.
      for (const auto& name : *body->skills)
        for (const auto& entry : catalogue)
          if (entry.name == name) {
            skills->push_back(name);
            break;
          }
    }
    auto chat = change_chat(state, *id, [&](store::Chat& c) {
      // A value outside 0 to 2 does not fail the request but resets the setting: 2 is kept, 2.5
      // leaves it unset.
      if (given.contains("temperature"))
        c.temperature = body->temperature && *body->temperature >= 0 && *body->temperature <= 2 ? body->temperature
                                                                                                : std::nullopt;
      // The same rule with a range of 1 to 200000, both ends included, so 0 and 200001 reset the
      // limit.
      if (given.contains("max_tokens"))
        c.max_tokens = body->max_tokens && *body->max_tokens >= 1 && *body->max_tokens <= kMaxTokensLimit
                           ? body->max_tokens
                           : std::nullopt;
      // The match is exact, so "High" resets the setting just as an unknown word does.
      if (given.contains("reasoning_effort"))
        c.reasoning_effort =
            body->reasoning_effort && is_effort(*body->reasoning_effort) ? body->reasoning_effort : std::nullopt;
      // A longer prompt is cut and not refused: 9000 characters are saved as the first 8000. An
      // empty string clears the prompt, while null leaves it as it is.
      if (body->system_prompt) c.system_prompt = std::string(core::utf8_prefix(*body->system_prompt, kSystemPromptChars));
      // Null keeps the stored flag just as an absent member does, unlike the first three settings.
      if (body->auto_tune) c.auto_tune = *body->auto_tune;
      // An unset list leaves the chat's skills alone, whereas a set but empty one clears them.
      if (skills) c.skills = *skills;
    });
    if (!chat) return chat.error();
    return json_answer(params_answer(*chat));
  });
}

net::Response handle_set_chat_mcp(const AppState& state, net::Request& req) {
  if (auto missing = missing_member(req, "servers")) return *missing;
  return change_from_body<ChatMcpReq>(
      state, req,
      [](store::Chat& c, const ChatMcpReq& b) {
        // This is the list the answer returns; the field below remembers that the user picked it.
        // An empty request empties this one and unsets the other.
        c.mcp_servers = b.servers;
        // The user's choice holds through the turns until the user changes it; none leaves the
        // choice to each turn's plan again.
        c.chosen_mcp_servers = b.servers.empty() ? std::nullopt : std::optional(b.servers);
      },
      [](const store::Chat& c, const ChatMcpReq&) { return json{{"ok", true}, {"servers", c.mcp_servers}}; });
}

net::Response handle_get_chat_plugins(const AppState& state, net::Request& req) {
  auto chat = chat_of(state, req);
  if (!chat) return chat.error();
  return guarded([&]() -> net::Response {
    // An unset list means the chat has made no choice and follows the shared set. A stored empty
    // list means it chose no plugins, so the two must stay apart.
    const auto active = chat->active_plugins ? *chat->active_plugins : plugins::load_active_plugins();
    return json_answer(json{{"active", active},
                            {"installed", plugins::plugins_to_json()},
                            {"switched_off", plugins::switched_off_plugins_json()}});
  });
}

net::Response handle_set_chat_plugins(const AppState& state, net::Request& req) {
  if (auto missing = missing_member(req, "active")) return *missing;
  // A chat's plugins are installed ones: any other id is a mistake (or a path) to refuse, not keep.
  if (auto body = record_body<ChatPluginsReq>(req)) {
    // Reached when the body parses; otherwise change_from_body reads it again below and reports
    // the error itself. One id that is not installed refuses the whole list before the chat is
    // changed.
    const auto installed = plugins::discover_plugins();
    for (const auto& id : body->active)
      if (std::none_of(installed.begin(), installed.end(), [&](const auto& p) { return p.manifest.id == id; }))
        return net::error_reply(400, "active: плагин " + std::string(core::utf8_prefix(id, 200)) + " не установлен");
  }
  // The list is stored as set even when empty, so an empty request means no plugins for this chat.
  // MCP servers and tool packs differ here: for them an empty list withdraws the user's choice.
  return change_from_body<ChatPluginsReq>(
      state, req,
      [](store::Chat& c, const ChatPluginsReq& b) { c.active_plugins = b.active; },
      [](const store::Chat& c, const ChatPluginsReq&) { return json{{"active", c.active_plugins.value_or(std::vector<std::string>{})}, {"ok", true}}; });
}

net::Response handle_get_chat_tools(const AppState& state, net::Request& req) {
  auto chat = chat_of(state, req);
  if (!chat) return chat.error();
  json available = json::array();
  for (auto name : catalog::kToolPackNames) available.push_back(name);
  // The user's choice is shown when there is one, otherwise the packs the chat holds now.
  return json_answer(json{{"available", std::move(available)}, {"packs", chat->chosen_packs.value_or(chat->tool_packs)}});
}

net::Response handle_set_chat_tools(const AppState& state, net::Request& req) {
  if (auto missing = missing_member(req, "packs")) return *missing;
  return change_from_body<ChatToolsReq>(
      state, req,
      [](store::Chat& c, const ChatToolsReq& b) -> std::optional<net::ErrorReply> {
        // All names are checked before the first assignment, so one unknown pack refuses the
        // request with both fields unchanged.
        for (const auto& p : b.packs)
          if (!catalog::is_tool_pack_name(p)) return net::error_reply(400, "неизвестный pack");
        c.tool_packs = b.packs;
        // An empty list unsets the choice, and handle_get_chat_tools then falls back to
        // tool_packs.
        c.chosen_packs = b.packs.empty() ? std::nullopt : std::optional(b.packs);
        // No error to report: this lambda, unlike those of the other setters here, can also refuse
        // the change.
        return std::nullopt;
      },
      [](const store::Chat& c, const ChatToolsReq&) { return json{{"ok", true}, {"packs", c.tool_packs}}; });
}

net::Response handle_set_web_search(const AppState& state, net::Request& req) {
  return change_from_body<WebSearchToggle>(
      state, req,
      [](store::Chat& c, const WebSearchToggle& b) { c.web_search = b.enabled; },
      [](const store::Chat& c, const WebSearchToggle&) { return json{{"ok", true}, {"web_search", c.web_search}}; });
}

}  // namespace qyx::api
