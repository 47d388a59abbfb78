// The workflow dispatcher of the tier-2 tools, asked last: spec moves and checks, the code-index
// build, the agent registry and hand-off notes, and the edit, check, document, UI, finite-element,
// readiness and record tools of their own files.
#pragma once
#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// spec_move: id from `spec_id`, `from`, `name`; status from `to_status`, `to`; works in the
// base folder; its failures are the call's failure texts. spec_validate: `name`, else `id`,
// always in the chat's project; always a JSON value. aoci_build: the build of the base folder,
// forced only by the JSON value true under `force`; the summary as it is, or {error, ok false}.
// nexus_claim, nexus_status, nexus_release, handoff_write, handoff_read: the agent registry and
// hand-off notes of the base folder; their failures are failure texts. batch_spec_validate,
// batch_runs, batch_preview, batch_apply, batch_pr, batch_replace: always a JSON value. The other
// families answer their own names (see their headers). Any other name is not mine.
tools::ArmReply t2b_dispatch(const T2Call& call);

}  // namespace qyx::tier2
