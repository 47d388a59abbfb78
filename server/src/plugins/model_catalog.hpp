// The complete tool catalogue: the built-in definitions, `plugin_manager` and the tools of the
// active plugins, as `--dump-tools` prints it, `tool_search` searches it and the prompt brief
// ranks it. Read from disk on every call.
#pragma once
#include <nlohmann/json.hpp>

namespace qyx::plugins {

// Sorted by name (stable, bytes compared), one definition per name: where names meet, the
// built-in one wins, then the plugin with the smaller id, then the earlier tool. No MCP tools
// and no plugin local tools.
nlohmann::json assemble_model_tools();

}  // namespace qyx::plugins
