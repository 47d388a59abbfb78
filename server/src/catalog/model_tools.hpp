// The complete list of tool definitions the server knows, as `--dump-tools` prints it.
#pragma once
#include <nlohmann/json.hpp>

namespace qyx::catalog {

// The offered core, pack and extended definitions and `plugin_manager`, sorted by name (stable,
// bytes compared) with one definition per name; each entry {"type": "function", "function":
// {name, description, parameters}}, uncompacted. No MCP tools; active plugins add none yet.
nlohmann::json assemble_model_tools();

}  // namespace qyx::catalog
