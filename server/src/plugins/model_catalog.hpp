// The complete tool catalogue: the built-in definitions, `plugin_manager` and the tools of the
// active plugins, as `--dump-tools` prints it, `tool_search` searches it and the prompt brief
// ranks it. The active plugins are read from disk on every call; the list is assembled once
// per catalogue and set of plugin definitions and shared read-only.
#pragma once
#include <nlohmann/json.hpp>

#include <memory>

namespace qyx::plugins {

// Sorted by name (stable, bytes compared), one definition per name: where names meet, the
// built-in one wins, then the plugin with the smaller id, then the earlier tool. No MCP tools
// and no plugin local tools.
nlohmann::json assemble_model_tools();
// The same list, shared: the same value while the catalogue and the plugins' tools stay.
std::shared_ptr<const nlohmann::json> shared_model_tools();

}  // namespace qyx::plugins
