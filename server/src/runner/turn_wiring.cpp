#include "runner/turn_wiring.hpp"

#include "catalog/tool_registry.hpp"
#include "llm/embedding_detect.hpp"

namespace qyx::runner {

const agent::TurnDeps& turn_deps() {
  static const agent::TurnDeps deps = [] {
    agent::TurnDeps d;
    d.tool_list = agent::tool_list_builder(agent::ToolListSources{catalog::tool_registry()});
    agent::ProjectServices project;
    project.load_embedding_settings = llm::load_embedding_settings;
    d.project_map = agent::project_mapper(std::move(project));
    return d;
  }();
  return deps;
}

}  // namespace qyx::runner
