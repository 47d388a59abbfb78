// The complete list of tool definitions offered to the model.
#pragma once
#include <nlohmann/json.hpp>

namespace qyx::catalog {

// Each entry {"type": "function", "function": {name, description, parameters}}. The catalogue is
// not assembled yet, so the list is empty.
nlohmann::json assemble_model_tools();

}  // namespace qyx::catalog
