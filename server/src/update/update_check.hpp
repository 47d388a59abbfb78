// One update check. The updater is not built yet: the check fetches nothing, stages nothing
// and always answers {"status": "disabled"}. Once built it fetches the signed release manifest
// and downloads, verifies and stages a newer release; installing stays elsewhere.
#pragma once
#include <nlohmann/json.hpp>

namespace qyx::update {

// An object with a text `status`; today always "disabled". The built updater answers
// "up_to_date", "ready_to_install" (with `version`), or another outcome.
nlohmann::json check_and_stage_update();

}  // namespace qyx::update
