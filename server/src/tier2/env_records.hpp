// Small records of the server in its data folder: environment variables for the programs the
// server starts from now on (noted in env.json), and bug reports (bug_reports.json).
#pragma once
#include <optional>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// Names env_variable neither shows nor sets: the switches of approvals, sandbox, network guard
// and fault points, and the dynamic loader's variables.
bool protected_env_name(std::string_view name);

// env_variable, bug_reports; nothing for any other name.
std::optional<tools::ArmReply> env_records(const T2Call& call);

}  // namespace qyx::tier2
