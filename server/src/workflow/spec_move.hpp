// Recording a spec's new status: a native spec gets its folder's `status` file, a legacy spec
// file moves to specs/<status>/ with the `status:` line of its front matter rewritten.
#pragma once
#include <string>
#include <string_view>

#include "workflow/spec_files.hpp"

namespace qyx::workflow {

// `status` (trimmed, lower-cased) must be planned, active or done, and is checked before the
// id. The id names a native folder (its slug form first, then as given) or else a legacy
// file (front-matter id, stem "<id>-…" or the stem itself; the first in planned, active,
// done order). Failures are texts meant for the model.
SpecResult run_spec_move(std::string_view project, std::string_view id, std::string_view status);

// The text with its front-matter `status:` lines set to `status` (one inserted after the
// opening fence when none), lines joined with "\n"; text without a block gets a new one.
std::string set_front_matter_status(std::string_view text, std::string_view status);

}  // namespace qyx::workflow
