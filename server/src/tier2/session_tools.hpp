// The session's figures and the client's tool chain: the turn count, whether the client's symbol
// search and project check answer, and checkpoints of the session in the data folder.
#pragma once
#include <optional>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// perf_regression, degradation_report, toolkit_health, context_checkpoint; nothing otherwise.
std::optional<tools::ArmReply> session_tools(const T2Call& call);

// The client's `local_symbols` for the chat's project (10 symbols, no query): the answer, or
// {"error"} when the hub failed; nothing when the call was stopped.
std::optional<nlohmann::json> project_symbols(const T2Call& call);

}  // namespace qyx::tier2
