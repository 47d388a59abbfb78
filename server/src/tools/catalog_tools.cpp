/*
 * Answers the model's requests to find tools, load skills, and list or add MCP servers.
 * run_catalog_tool picks a handler by exact name and returns not_mine for any other name. mcp_list
 * and mcp_add reach the desktop client through send_client_job, and reply() turns its outcome
 * (stopped, failure text or JSON) into an ArmReply. tool_search and list_tools work on tool
 * definitions instead: the first ranks them against a query, the second lists names and
 * descriptions. The handlers keep no state of their own between calls.
 */
#include "tools/catalog_tools.hpp"

#include <algorithm>

#include "agent/prompt_sections.hpp"
#include "agent/shared_tool_list.hpp"
#include "agent/mcp_catalog.hpp"
#include "catalog/tool_registry.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "plugins/mcp_stdio.hpp"
#include "plugins/model_catalog.hpp"
#include "plugins/plugin_services.hpp"
#include "tools/approvals.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;

constexpr const char* kServerHint =
    "mcp_list(server=\"autocad\", query=\"wall\", include_schema=true) → аргументы; "
    "local_tool(name=\"mcp_autocad__...\", arguments={...})";

constexpr const char* kMcpSwitchOnByUser =
    "MCP-сервер добавлен выключенным: включит его пользователь (панель MCP); до этого он не запускается";

ArmReply failure(std::string text) { return ArmReply::done(std::unexpected(std::move(text))); }
// An empty optional means a wait was stopped; a result that holds a failure text still counts as
// done, so the model gets to read it.
ArmReply reply(std::optional<agent::ToolResult> r) { return r ? ArmReply::done(std::move(*r)) : ArmReply::stopped(); }

// A missing argument and a blank one both come back as "", so the handlers need only one empty()
// test.
std::string trimmed(const json& args, const char* key) {
  return std::string(core::trim_unicode(arg_text(args, key).value_or("")));
}
std::string lowered(const json& args, const char* key) { return core::unicode_lower(trimmed(args, key)); }

// Clamps to 1..most, so for mcp_list a limit of 0 becomes 1 and 500 becomes 100.
std::uint64_t bounded_limit(const json& args, std::uint64_t fallback, std::uint64_t most) {
  return std::clamp<std::uint64_t>(arg_u64(args, "limit").value_or(fallback), 1, most);
}

// Returns a copy, or null when `obj` is no object or lacks the key. Lookups can therefore be
// chained over malformed definitions without throwing.
json member_or_null(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}
std::string text_member(const json& obj, const char* key) { return arg_text(obj, key).value_or(""); }

ArmReply skill(const json& args, const agent::ToolExecContext& ctx, const OutwardServices& services) {
  const std::string name = trimmed(args, "name");
  if (name.empty()) return failure("skill: нужен name");
  auto body = services.skills ? agent::load_skill_body(name, ctx.project_path, services.skills)
                              : agent::load_skill_body(name, ctx.project_path);
  if (!body) return failure("skill не найден: " + name);
  // `chars` measures the whole body while `text` is cut to a prefix, so a count above what arrived
  // tells the model that the skill was shortened.
  return ArmReply::done(json{{"chars", core::utf8_length(*body)},
                             {"name", name},
                             {"text", std::string(core::utf8_prefix(*body, 20000))}});
}

ArmReply mcp_add(const json& args, const agent::ToolExecContext& ctx, std::stop_token stop) {
  const std::string name = trimmed(args, "name"), command = trimmed(args, "command");
  if (name.empty() || command.empty()) return failure("mcp_add: нужны name и command");
  // A new MCP server is a program the client will start: held for the user like a risky command.
  if (env_flag_is_one("QYX_APPROVALS") && !effective_yolo(ctx)) {
    const std::string reason = "новый MCP-сервер: " + command;
    // Only the command is shown to the user, under "cmd". This approval does not replace the guard
    // inside send_client_job, which still runs on the full arguments below.
    Guard g = approval_guard("mcp_add", json{{"cmd", command}}, reason, ctx, stop);
    if (g.kind == Guard::Stopped) return ArmReply::stopped();
    if (g.kind == Guard::Refused) return failure(std::move(g.text));
  }
  // The model cannot switch on a program for the user: the server is stored switched off, shown in
  // the MCP pane (and on the call's card) for the user to switch on; nothing of it runs before.
  json off = args.is_object() ? args : json::object();
  // Overwrites whatever `enabled` the model sent, on a copy because `args` is const.
  off["enabled"] = false;
  auto sent = send_client_job("local_mcp_add", off, ctx, stop, "mcp_add");
  // Unwraps from the outside in: the optional, the expected, then the JSON type, since value()
  // throws on anything but an object. Answers without "ok": true go back unchanged.
  if (sent && *sent && (**sent).is_object() && (**sent).value("ok", false) == true) {
    (**sent)["enabled"] = false;
    (**sent)["user_action"] = kMcpSwitchOnByUser;
  }
  return reply(std::move(sent));
}

// Works in two forms. With neither server nor query it summarises every configured server, enabled
// or not, and ignores `limit`. With either one it lists matching tools, from enabled servers only,
// up to `limit`.
ArmReply mcp_list(const json& args, const agent::ToolExecContext& ctx, std::stop_token stop) {
  const std::string server = lowered(args, "server"), query = lowered(args, "query");
  const std::uint64_t limit = bounded_limit(args, 20, 100);
  // contains() must come first: operator[] on a const object requires the key to exist. Only a
  // JSON true counts; the text "true" does not.
  const bool schema = args.is_object() && args.contains("include_schema") && args["include_schema"] == json(true);
  auto sent = send_client_job("local_mcp_catalog", json::object(), ctx, stop, "mcp_list");
  if (!sent || !*sent) return reply(std::move(sent));
  const json& catalog = **sent;
  // A catalogue still loading is reported as a success with a retry hint, so the model does not
  // take the empty list to mean that there are no servers.
  if (catalog.is_object() && catalog.value("loading", false) == true)
    return ArmReply::done(json{{"hint", "MCP ещё загружается; повтори mcp_list чуть позже."},
                               {"loading", true},
                               {"ok", true},
                               {"servers", json::array()}});
  json servers = plugins::mcp_servers_from_config(catalog).value_or(json::array());
  if (server.empty() && query.empty()) {
    json out = json::array();
    for (const auto& s : servers) {
      const json tools = member_or_null(s, "tools");
      out.push_back({{"command", member_or_null(s, "command")},
                     {"enabled", member_or_null(s, "enabled")},
                     {"error", member_or_null(s, "error")},
                     {"hint", kServerHint},
                     {"name", member_or_null(s, "name")},
                     {"tools", tools.is_array() ? tools.size() : 0}});
    }
    // Braced initialisers are evaluated left to right, so the count is read before the array is
    // moved away. The reply at the end of this function and the one in search_tool_defs depend on
    // the same order.
    return ArmReply::done(json{{"count", out.size()}, {"servers", std::move(out)}});
  }
  json matches = json::array();
  for (const auto& s : servers) {
    // The inner loop's break leaves just one server's tools, so the limit is tested here too.
    if (matches.size() >= limit) break;
    if (member_or_null(s, "enabled") != json(true)) continue;
    const std::string sname = text_member(s, "name");
    // The server must match by its whole name, ignoring case, while the query below may match any
    // part of the text.
    if (!server.empty() && core::unicode_lower(sname) != server) continue;
    const json tools = member_or_null(s, "tools");
    if (!tools.is_array()) continue;
    for (const auto& t : tools) {
      if (matches.size() >= limit) break;
      const std::string tname = text_member(t, "name"), desc = text_member(t, "description");
      // The query is matched as one phrase: "draw wall" needs those words side by side in the name
      // or description. tool_search, by contrast, scores each word separately.
      if (!query.empty() && !core::contains(core::unicode_lower(tname + " " + desc), query)) continue;
      // `name` is the form local_tool expects: server "autocad" with tool "draw_wall" gives
      // "mcp_autocad__draw_wall". The original letter case is kept, although matching ignored it.
      json m{{"description", std::string(core::utf8_prefix(desc, 700))},
             {"name", "mcp_" + sname + "__" + tname},
             {"server", member_or_null(s, "name")},
             {"tool", tname}};
      if (schema) m["input_schema"] = member_or_null(t, "inputSchema");
      matches.push_back(std::move(m));
    }
  }
  const char* hint = matches.empty()
                         ? "Совпадений нет. Попробуй mcp_list(server=\"autocad\") или более короткий query."
                         : "Аргументы: input_schema. Вызов: local_tool(name=\"mcp_<server>__<tool>\", arguments={...}).";
  return ArmReply::done(json{{"count", matches.size()}, {"hint", hint}, {"ok", true}, {"tools", std::move(matches)}});
}

// Splits on Unicode whitespace; runs of spaces yield no empty words.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    // A space may take several bytes, so the index moves by its full length. Other bytes are
    // copied one at a time, which keeps multi-byte letters whole because their bytes land in the
    // same word.
    if (const auto n = core::unicode_space_len(s, i); n > 0) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      cur.clear();
      i += n;
    } else {
      cur.push_back(s[i++]);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

ArmReply list_tools(const agent::ToolExecContext& ctx, std::stop_token stop, const OutwardServices& services) {
  agent::ToolListSources sources = services.tool_list;
  if (!sources.catalog) sources.catalog = catalog::tool_registry();
  // In a turn: the tools of its next request; elsewhere those of a chat with no selections.
  const auto offered = ctx.offered_tools ? ctx.offered_tools() : nullptr;
  const auto defs = offered ? offered->defs : agent::build_tool_list(sources, ctx.hub, {}, {}, plugins::load_active_plugins(), stop);
  json tools = json::array();
  for (const auto& d : defs) {
    const json fn = member_or_null(d, "function");
    // Parameters are left out here; tool_search returns them for the tools it finds.
    tools.push_back({{"description", member_or_null(fn, "description")}, {"name", member_or_null(fn, "name")}});
  }
  return ArmReply::done(json{{"count", tools.size()}, {"tools", std::move(tools)}});
}

}  // namespace

// Scores each query word 2 when it occurs in the name or description, and 2 more when it occurs in
// the name. For "read file", a tool named read_file scores 8, and one that only mentions "file" in
// its description scores 2. Tools scoring 0 are dropped. The query must already be lower-cased,
// since it is compared with lower-cased text.
json search_tool_defs(const json& defs, std::string_view query_lower, std::uint64_t limit) {
  const auto words = split_words(query_lower);
  std::vector<std::pair<int, json>> hits;
  if (defs.is_array()) {
    for (const auto& d : defs) {
      const json fn = member_or_null(d, "function");
      const std::string name = text_member(fn, "name");
      // A nameless definition could not be called, and tool_search would only find itself.
      if (name.empty() || name == "tool_search") continue;
      const std::string desc = text_member(fn, "description");
      const std::string name_lower = core::unicode_lower(name);
      const std::string hay = name_lower + " " + core::unicode_lower(desc);
      int score = 0;
      for (const auto& w : words) {
        // The length is in bytes: a lone ASCII letter is ignored, but a lone Cyrillic letter takes
        // two bytes in UTF-8 and counts.
        if (w.size() < 2 || !core::contains(hay, w)) continue;
        score += 2;
        if (core::contains(name_lower, w)) score += 2;
      }
      if (score > 0)
        hits.emplace_back(score, json{{"description", std::string(core::utf8_prefix(desc, 220))},
                                      {"name", name},
                                      {"parameters", member_or_null(fn, "parameters")}});
    }
  }
  // Stability keeps equal scores in the order of `defs`; with searchable_tool_defs that puts
  // catalogue tools before MCP tools.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json tools = json::array();
  for (auto& [score, obj] : hits) {
    // The cut comes after sorting, so the limit drops the weakest matches.
    if (tools.size() >= limit) break;
    obj["score"] = score;
    tools.push_back(std::move(obj));
  }
  return {{"count", tools.size()},
          {"hint", "Вызови выбранный tool через local_tool(name=..., arguments={...})"},
          {"ok", true},
          {"query", std::string(query_lower)},
          {"tools", std::move(tools)}};
}

// The whole catalogue and the MCP tools already fetched from the turn's client; the hub is never
// waited on here.
json searchable_tool_defs(const agent::ToolExecContext& ctx) {
  json defs = plugins::assemble_model_tools();
  // Without a hub the cache is looked up under an empty client name. MCP tools not yet stored are
  // simply absent from the search, whereas mcp_list asks the client itself.
  if (auto cached = agent::mcp_catalog_cache(ctx.hub ? ctx.hub->routed_client() : std::string()).stored())
    for (const auto& t : cached->first) defs.push_back(t.def);
  return defs;
}

ArmReply run_catalog_tool(std::string_view name, const json& args, const agent::ToolExecContext& ctx,
                          std::stop_token stop, const OutwardServices& services) {
  if (name == "skill") return skill(args, ctx, services);
  if (name == "mcp_add") return mcp_add(args, ctx, stop);
  if (name == "mcp_list") return mcp_list(args, ctx, stop);
  if (name == "tool_search") {
    const std::string query = lowered(args, "query");
    if (query.empty()) return failure("tool_search: нужен query");
    // A supplied model_tools replaces the whole default list, MCP tools included.
    const json defs = services.model_tools ? services.model_tools() : searchable_tool_defs(ctx);
    return ArmReply::done(search_tool_defs(defs, query, bounded_limit(args, 8, 20)));
  }
  if (name == "list_tools") return list_tools(ctx, stop, services);
  return ArmReply::not_mine();
}

}  // namespace qyx::tools
