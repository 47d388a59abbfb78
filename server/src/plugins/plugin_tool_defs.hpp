// The tool definitions of the active plugins' tools and local tools, offered to the model with
// every request and read from disk each time, so an edited plugin.json needs no restart.
#pragma once
#include <string>
#include <vector>

#include "llm/wire_types.hpp"

namespace qyx::plugins {

// Appends, in discovery order (by id, not by the order of `active`), each active plugin's tools
// then its local tools. A name already in `defs` is skipped with a warning: endpoints refuse a
// tools array that names one tool twice, and the executor runs the first match anyway.
void plugin_local_tool_defs(std::vector<llm::ToolDef>& defs, const std::vector<std::string>& active);

// The definitions of the `tools` (not the local tools) of the enabled plugins whose id is in
// `active`, in discovery order then manifest order; names are not deduplicated here.
std::vector<llm::ToolDef> active_plugin_tool_defs(const std::vector<std::string>& active);

}  // namespace qyx::plugins
