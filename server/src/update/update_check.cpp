#include "update/update_check.hpp"

namespace qyx::update {

// The updater is not built yet: checks report that updating is off.
nlohmann::json check_and_stage_update() { return nlohmann::json{{"status", "disabled"}}; }

}  // namespace qyx::update
