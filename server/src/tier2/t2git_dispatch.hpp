// The git, test, report and web-search dispatcher of the tier-2 tools, asked second. It works
// out no base folder: its tools read the project and their own arguments themselves.
#pragma once
#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// Not mine for a name it does not own.
tools::ArmReply t2git_dispatch(const T2Call& call);

}  // namespace qyx::tier2
