#include "catalog/model_tools.hpp"

namespace qyx::catalog {

nlohmann::json assemble_model_tools() { return nlohmann::json::array(); }

}  // namespace qyx::catalog
