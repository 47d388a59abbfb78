#include "runner/turn_wiring.hpp"

namespace qyx::runner {

namespace {

class StandInCatalog final : public catalog::ToolCatalog {
 public:
  std::vector<catalog::ToolDef> core_tool_defs() const override { return {}; }
  std::vector<catalog::ToolDef> pack_tool_defs() const override { return {}; }
  std::vector<catalog::ToolDef> extended_tool_defs() const override { return {}; }
  catalog::ToolDef plugin_manager_tool_def() const override {
    return nlohmann::json{{"type", "function"},
                          {"function",
                           {{"name", "plugin_manager"},
                            {"description", "Plugins: list, install_bundle, enable, disable."},
                            {"parameters", {{"type", "object"}, {"properties", nlohmann::json::object()}}}}}};
  }
  void compact_tool_schema(catalog::ToolDef&) const override {}
  std::vector<catalog::ToolDef> fit_tool_schemas(std::vector<catalog::ToolDef> defs) const override { return defs; }

 protected:
  std::string_view catalog_pack_of(std::string_view) const override { return "core"; }
};

}  // namespace

std::shared_ptr<const catalog::ToolCatalog> stand_in_catalog() {
  static const auto cat = std::make_shared<const StandInCatalog>();
  return cat;
}

const agent::TurnDeps& turn_deps() {
  static const agent::TurnDeps deps = [] {
    agent::TurnDeps d;
    d.tool_list = agent::tool_list_builder(agent::ToolListSources{stand_in_catalog()});
    d.project_map = agent::project_mapper(agent::ProjectServices{});
    return d;
  }();
  return deps;
}

}  // namespace qyx::runner
