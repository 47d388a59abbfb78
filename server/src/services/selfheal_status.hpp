// The process-wide self-heal status document that GET /api/selfheal/status answers: created
// with checks {}, enabled true, error "", last_action "", last_check ""; writers merge partial
// objects into it, readers take a copy. Each access holds its lock for one merge or one copy.
#pragma once
#include <nlohmann/json.hpp>

namespace qyx::services {

// Copies each key of `patch` into the document (a nested value is replaced whole); a value that
// is not a non-empty object changes nothing.
void merge_selfheal_status(const nlohmann::json& patch);
// A copy of the document.
nlohmann::json selfheal_status();
// QYX_SELF_HEAL: off only for exactly "0" or "false" in any case (nothing trimmed).
bool selfheal_enabled();

// Tests only: the document as at process start.
void reset_selfheal_status();

}  // namespace qyx::services
