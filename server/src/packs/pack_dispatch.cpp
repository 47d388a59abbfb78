/*
 * Routes a tool call by its exact name to the handler in one of the pack families. A call passes
 * the name lookup, the screenshot cases left to the executor, path resolution and the project
 * check before its handler runs. The lookup table is built on first use and serves both
 * is_pack_tool and the dispatcher, which install_pack_dispatch registers with the executor.
 */
#include "packs/pack_dispatch.hpp"

#include <algorithm>
#include <vector>

#include "packs/pack_shared.hpp"
#include "tools/area_arms.hpp"
#include "tools/sandbox.hpp"
#include "tools/tool_args.hpp"

namespace qyx::packs {
namespace {

// Every family's rows, sorted by name once.
const std::vector<PackTool>& pack_table() {
  static const std::vector<PackTool> table = [] {
    std::vector<PackTool> all;
    for (auto rows : {file_pack_tools(), git_pack_tools(), check_pack_tools(), data_pack_tools(), env_pack_tools(),
                      catalog_pack_tools(), index_pack_tools(), workflow_pack_tools(), knowledge_pack_tools(),
                      search_pack_tools(), image_pack_tools()})
      all.insert(all.end(), rows.begin(), rows.end());
    // find_tool's binary search needs this order. Names must be unique across the families, since
    // the sort doesn't fix which of two equal rows comes first.
    std::sort(all.begin(), all.end(), [](const PackTool& a, const PackTool& b) { return a.name < b.name; });
    return all;
  }();
  return table;
}

const PackTool* find_tool(std::string_view name) {
  const auto& table = pack_table();
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const PackTool& t, std::string_view n) { return t.name < n; });
  return it != table.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

// Judges by name alone, so "screenshot_context" is true here even though a call without a URL is
// handed back.
bool is_pack_tool(std::string_view name) { return name != "take_screenshot" && find_tool(name) != nullptr; }

tools::ArmReply dispatch_pack_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                                   const tools::OutwardServices& services, std::stop_token stop) {
  if (name == "take_screenshot") return tools::ArmReply::not_mine();
  const PackTool* tool = find_tool(name);
  if (!tool) return tools::ArmReply::not_mine();
  // Without a URL the executor captures the screen or a window itself.
  if (name == "screenshot_context" && tools::arg_str(args, "url").empty()) return tools::ArmReply::not_mine();
  const std::string path = tools::arg_str(args, "path");
  // The call holds references to the arguments, context and services, so a handler must not keep
  // it after returning.
  PackCall call{name, args, ctx, services, resolve_pack_path(path, ctx.project_path), stop};
  // A path in a command line is out of the client's sight: both forms are held to the project here.
  if (!tools::path_inside_project(call.resolved, ctx.project_path) || !tools::path_inside_project(path, ctx.project_path))
    return tools::ArmReply::done(nlohmann::json{{"error", "sandbox: путь вне проекта: " + path}});
  PackResult r = tool->run(call);
  // An empty result means the call was stopped, while a failure arrives as a value with its error
  // text.
  return r ? tools::ArmReply::done(std::move(*r)) : tools::ArmReply::stopped();
}

void install_pack_dispatch() { tools::install_pack_arm(dispatch_pack_tool); }

}  // namespace qyx::packs
