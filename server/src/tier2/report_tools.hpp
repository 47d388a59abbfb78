// Reports on the running session from its statistics: a short Markdown report written into
// the project on the user's machine (report_generate), the statistics for the model
// (reflect_trajectory) and the tier-2 answer to a self-tuning request (self_tune).
#pragma once
#include <nlohmann/json.hpp>

#include <string>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// Not mine for any other name.
tools::ArmReply report_tool(const T2Call& call);

// The text of SESSION_REPORT.md for these statistics.
std::string session_report_text(const nlohmann::json& stats);

}  // namespace qyx::tier2
