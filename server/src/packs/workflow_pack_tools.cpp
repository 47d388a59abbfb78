// Named workflows in the data folder's workflows.json, and the project's spec listing and
// creation. A save is one locked read-change-write of the file.
#include "common/core/time.hpp"
#include "packs/pack_client.hpp"
#include "tools/tool_args.hpp"
#include "workflow/data_files.hpp"
#include "workflow/spec_files.hpp"
#include "workflow/spec_list.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;
using tools::arg_str;

constexpr const char* kWorkflows = "workflows.json";

// The stored object; {} for a file holding anything else.
json workflows() {
  json all = workflow::load_data_json(kWorkflows);
  return all.is_object() ? all : json::object();
}

// The reply is a result object in both cases: a failed write gives ok false with its error text,
// not the unexpected result that spec_create returns. The timestamp is taken before the file
// change begins.
PackResult workflow_save(const PackCall& c) {
  const std::string name = arg_str(c.args, "name");
  json entry{{"steps", arg_str(c.args, "steps")}, {"ts", core::now_rfc3339()}};
  // Assigning by name replaces a stored entry of the same name whole and leaves the other names as
  // they were. The entry is moved out, so this callback is good for one call.
  auto saved = workflow::update_data_object(kWorkflows, [&](json& all) { all[name] = std::move(entry); });
  if (!saved) return agent::ToolResult(json{{"error", saved.error()}, {"ok", false}});
  return agent::ToolResult(json{{"ok", true}});
}

PackResult workflow_list(const PackCall&) { return agent::ToolResult(workflows()); }

// Looks one stored entry up by name and returns it. An unknown name is no error: the reply is then
// {"workflow": null}.
PackResult workflow_run(const PackCall& c) {
  // Kept in a local because the iterator below points into it.
  const json all = workflows();
  const auto it = all.find(arg_str(c.args, "name"));
  return agent::ToolResult(json{{"workflow", it == all.end() ? json(nullptr) : *it}});
}

PackResult spec_list(const PackCall& c) { return agent::ToolResult(workflow::spec_list_json(c.project())); }

// An empty title falls back to name, an empty description to body, an empty kind to "feature". So
// name "Login" alone makes a feature titled "Login" with an empty description.
PackResult spec_create(const PackCall& c) {
  std::string title = arg_str(c.args, "title");
  if (title.empty()) title = arg_str(c.args, "name");
  std::string description = arg_str(c.args, "description");
  if (description.empty()) description = arg_str(c.args, "body");
  std::string kind = arg_str(c.args, "kind");
  if (kind.empty()) kind = "feature";
  // Tested after the fallback, so this fails only when both title and name are empty.
  if (title.empty()) return agent::ToolResult(std::unexpected(std::string("spec_create: нужен title/name")));
  auto made = workflow::spec_create(c.project(), kind, title, description);
  if (!made) return agent::ToolResult(std::unexpected("spec_create: " + made.error()));
  return agent::ToolResult(std::move(*made));
}

constexpr PackTool kRows[] = {
    {"workflow_save", workflow_save}, {"workflow_list", workflow_list}, {"workflow_run", workflow_run},
    {"spec_list", spec_list},         {"spec_create", spec_create},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const PackTool> workflow_pack_tools() { return kRows; }

}  // namespace qyx::packs
