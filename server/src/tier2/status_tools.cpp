/*
 * Reports which tools, skills, MCP servers and documents are available and asks the client to
 * rebuild its semantic index. status_tool dispatches by name: the tool, skill and document lists
 * are put together on the server, while mcp_status and semantic_reindex wait for a client job and
 * give a stopped reply when it yields nothing. The client's answers are cut down to a few fields
 * before the model sees them.
 */
#include "tier2/status_tools.hpp"

#include <utility>

#include "agent/shared_tool_list.hpp"
#include "catalog/tool_registry.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "packs/skill_catalog.hpp"
#include "plugins/plugin_services.hpp"
#include "tier2/command_words.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"
#include "workflow/data_files.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

tools::ArmReply use_tools(const T2Call& call) {
  const std::string filter = core::unicode_lower(tools::arg_str(call.args, "filter"));
  // In a turn: what its next request offers, the chat's packs and MCP servers included.
  if (call.ctx.offered_tools)
    if (const auto offered = call.ctx.offered_tools())
      return tools::ArmReply::done(filtered_tool_names(offered->defs, filter));
  // Reached outside a turn, or when the turn has no list to give. `sources` is a copy, so that
  // filling in a default catalog leaves the call's services untouched.
  agent::ToolListSources sources = call.services.tool_list;
  if (!sources.catalog) sources.catalog = catalog::tool_registry();
  const auto defs = agent::build_tool_list(sources, call.ctx.hub, {}, {}, plugins::load_active_plugins(), call.stop);
  return tools::ArmReply::done(filtered_tool_names(defs, filter));
}

tools::ArmReply use_skill_stack(const T2Call& call) {
  // No project: the system and user skills only.
  json skills = call.services.skills ? packs::skills_list_json(call.services.skills("")) : packs::skills_list_json("");
  return tools::ArmReply::done(json{{"skills", std::move(skills)}});
}

tools::ArmReply docs_import_status() {
  const json index = workflow::load_data_json("docs_index.json");
  // The top-level keys are the documents; an index that is no object gives a count of 0 and an
  // empty list.
  const std::vector<std::string> docs = object_keys(&index).value_or(std::vector<std::string>{});
  return tools::ArmReply::done(json{{"count", docs.size()}, {"docs", docs}});
}

tools::ArmReply semantic_reindex(const T2Call& call) {
  // The rebuild travels as a `local_semantic` job, with the reserved query `__reindex__` in place
  // of a search text.
  const json job{{"key", ""}, {"limit", 1},           {"model", ""},
                 {"path", call.ctx.project_path}, {"query", "__reindex__"}, {"url", ""}};
  auto answer = tools::client_job_value("local_semantic", job, call.ctx, call.stop, call.name);
  if (!answer) return tools::ArmReply::stopped();
  json out{{"chunks", member_or_null(*answer, "chunks")}};
  // A null `error` counts as no error and is left out.
  if (const json* e = json_get(*answer, "error"); e && !e->is_null()) out["error"] = *e;
  return tools::ArmReply::done(std::move(out));
}

}  // namespace

json filtered_tool_names(const std::vector<json>& defs, std::string_view filter_lower) {
  json names = json::array();
  for (const json& d : defs) {
    const json* fn = json_get(d, "function");
    // A definition without a function name yields an empty text, which only an empty filter lets
    // through.
    const std::string name = fn ? core::string_member(*fn, "name") : std::string();
    if (filter_lower.empty() || core::contains(name, filter_lower)) names.push_back(name);
  }
  // Braced initialisers run left to right, so the count is read before `names` is moved away;
  // swapping the two members would break it.
  return json{{"count", names.size()}, {"tools", std::move(names)}};
}

json mcp_status_of(const json& answer) {
  // Only a boolean true counts as loading; the servers are then not listed, even if the answer has
  // some.
  if (const json* loading = json_get(answer, "loading"); loading && loading->is_boolean() && loading->get<bool>())
    return json{{"loading", true}, {"note", "MCP ещё загружается"}, {"servers", json::array()}};
  json servers = json::array();
  if (const json* list = json_get(answer, "servers"); list && list->is_array())
    for (const json& s : *list) {
      // The model gets the number of tools, not their definitions: a list of three becomes 3, a
      // missing or malformed one 0.
      const json* tools = json_get(s, "tools");
      servers.push_back(json{{"enabled", member_or_null(s, "enabled")},
                             {"error", member_or_null(s, "error")},
                             {"name", member_or_null(s, "name")},
                             {"tools", tools && tools->is_array() ? tools->size() : 0}});
    }
  return json{{"servers", std::move(servers)}};
}

tools::ArmReply status_tool(const T2Call& call) {
  const std::string_view name = call.name;
  if (name == "use_tools") return use_tools(call);
  if (name == "use_skill_stack") return use_skill_stack(call);
  if (name == "docs_import_status") return docs_import_status();
  if (name == "semantic_reindex") return semantic_reindex(call);
  if (name != "mcp_status") return tools::ArmReply::not_mine();
  auto answer = tools::client_job_value("local_mcp_catalog", json::object(), call.ctx, call.stop, call.name);
  if (!answer) return tools::ArmReply::stopped();
  return tools::ArmReply::done(mcp_status_of(*answer));
}

}  // namespace qyx::tier2
