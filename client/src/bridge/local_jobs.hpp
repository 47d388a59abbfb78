// The one entry through which the client runs work on the user's machine: the agent pollers
// and the local API's exec route hand it a job's name and arguments.
#pragma once
#include <string_view>

#include <nlohmann/json.hpp>

namespace qyx::client::bridge {

// Runs one job and answers one JSON object; every failure is reported inside it under
// "error". Re-entrant: several pollers and the local API call it at once.
nlohmann::json dispatch_local_job(std::string_view name, const nlohmann::json& args);

}  // namespace qyx::client::bridge
