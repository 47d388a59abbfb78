#include "runner/turn_wiring.hpp"

#include "catalog/tool_registry.hpp"
#include "tools/tool_executor.hpp"

namespace qyx::runner {

const agent::TurnDeps& turn_deps() {
  static const agent::TurnDeps deps = [] {
    agent::TurnDeps d;
    d.tool_list = agent::tool_list_builder(agent::ToolListSources{catalog::tool_registry()});
    d.project_map = agent::project_mapper(agent::ProjectServices{});
    d.tools.executor = tools::make_tool_executor();
    return d;
  }();
  return deps;
}

}  // namespace qyx::runner
