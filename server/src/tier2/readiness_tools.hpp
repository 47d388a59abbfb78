// Whether the user's machine is ready for work: which common developer programs are on the
// client's PATH, whether one named program is, and whether the client's symbol search answers.
// They only look; nothing is installed.
#pragma once
#include <optional>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// A /bin/sh line printing a compact JSON array of {"Name": <program>} for each of python3, git
// and cargo found on the PATH.
extern const char* const kReadinessLine;

// readiness_status, readiness_global, readiness_ensure, install_prereq; nothing otherwise.
std::optional<tools::ArmReply> readiness_tools(const T2Call& call);

}  // namespace qyx::tier2
