// The built-in half of the tool catalogue; plugins::assemble_model_tools adds the plugins' tools.
#pragma once
#include <nlohmann/json.hpp>

namespace qyx::catalog {

// The offered core, pack and extended definitions and `plugin_manager`, sorted by name (stable,
// bytes compared) with one definition per name; each entry {"type": "function", "function":
// {name, description, parameters}}, uncompacted. No MCP or plugin tools.
nlohmann::json builtin_model_tools();

}  // namespace qyx::catalog
