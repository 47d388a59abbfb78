// The system trace (system.jsonl in the trace folder) and the API's fallback answer.
#pragma once
#include <nlohmann/json.hpp>

namespace qyx::ops {

// Appends the object's members plus ts and kind "server_start" as one compact line.
void write_system_anomalies(const nlohmann::json& fields);

}  // namespace qyx::ops
