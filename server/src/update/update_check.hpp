// One update check: the signed release manifest fetched and a newer release downloaded,
// verified and staged. Nothing is installed here.
#pragma once
#include <nlohmann/json.hpp>

namespace qyx::update {

// An object with a text `status`: "up_to_date", "ready_to_install" (with `version`), or another
// outcome.
nlohmann::json check_and_stage_update();

}  // namespace qyx::update
