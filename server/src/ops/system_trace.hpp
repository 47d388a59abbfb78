// The system trace: system.jsonl in the trace folder, where every server start announces itself.
#pragma once
#include <nlohmann/json.hpp>

namespace qyx::ops {

// Appends the start record: the object's members plus ts and kind "server_start", one compact
// line under the trace lock, written even while chat tracing is off; failures are ignored.
void record_server_start(const nlohmann::json& fields);

}  // namespace qyx::ops
