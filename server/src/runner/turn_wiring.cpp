/*
 * Builds one process-wide set of turn dependencies on first use and hands out the same reference
 * afterwards. The turn's tool list and the executor draw on the same tool sources, and the project
 * map and the executor on the same project services. Building the set also installs the sub-agent
 * runner and the pack and tier-2 dispatch, so those side effects come with the first call.
 */
#include "runner/turn_wiring.hpp"

#include "agent/index_code_index.hpp"
#include "catalog/tool_registry.hpp"
#include "context/context_audit.hpp"
#include "context/enrich.hpp"
#include "embed/embed_client.hpp"
#include "llm/embedding_detect.hpp"
#include "packs/pack_dispatch.hpp"
#include "plugins/plugin_tool_defs.hpp"
#include "tier2/t2_dispatch.hpp"
#include "tools/subagent_tools.hpp"
#include "tools/tool_executor.hpp"

namespace qyx::runner {

const agent::TurnDeps& turn_deps() {
  // A function-local static is initialized once, even when several threads arrive together; the
  // others wait. Nothing run during this initializer may call turn_deps(), since re-entering it is
  // undefined behaviour.
  static const agent::TurnDeps deps = [] {
    agent::TurnDeps d;
    agent::ToolListSources sources{catalog::tool_registry()};
    // Plugin definitions are gathered anew at each call, for the active names passed in, rather
    // than fixed when the set is built.
    sources.plugin_tool_defs = [](const std::vector<std::string>& active) {
      std::vector<llm::ToolDef> defs;
      plugins::plugin_local_tool_defs(defs, active);
      return defs;
    };
    d.tool_list = agent::tool_list_builder(sources);
    agent::ProjectServices project;
    // Both project services are filled in before `project` is handed to the mapper and copied for
    // the executor; a field set after that would not reach the executor's copy.
    project.load_embedding_settings = llm::load_embedding_settings;
    project.code_index = agent::make_index_code_index();
    d.project_map = agent::project_mapper(project);
    tools::OutwardServices outward;
    outward.project = project;
    outward.tool_list = sources;
    d.tools.executor = std::make_shared<tools::Executor>(nullptr, std::move(outward));
    // The services are made afresh for each result because the hub belongs to the call, not to the
    // shared set.
    d.tools.enrich = [](const std::string& tool, const std::string& project, const nlohmann::json& arguments,
                        const nlohmann::json& result, const hub::HubDispatchPtr& hub) {
      context::EnrichServices services;
      services.lookups.hub = hub;
      services.lookups.load_embedding_settings = llm::load_embedding_settings;
      // A tool result's enrichment never waits on a model that is not loaded.
      services.embed = embed::embed_if_loaded;
      return context::enrich_tool_result(services, tool, project, arguments, result);
    };
    d.audit.audit_context_request = [](const std::string& chat_id, std::uint64_t round, const llm::LlmSettings& llm,
                                       const std::vector<llm::LlmMessage>& messages,
                                       const std::vector<llm::ToolDef>& tools, const std::string* tools_text) {
      // An empty chat id is passed on as no id at all.
      return context::audit_context_request(chat_id.empty() ? std::nullopt : std::optional(chat_id), round, llm,
                                            messages, tools, tools_text);
    };
    d.audit.record_context_cache_usage = context::record_context_cache_usage;
    // The runner reaches these deps by name when it runs, so the tools hold no reference back.
    tools::install_subagent_turn_runner([](agent::TurnArgs args) { return agent::run_agent_turn(std::move(args), turn_deps()); });
    packs::install_pack_dispatch();
    tier2::install_t2_dispatch();
    return d;
  }();
  return deps;
}

}  // namespace qyx::runner
