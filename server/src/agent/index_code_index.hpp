// The code index of the projects on this disk, for the turn's automatic project map and the
// hybrid step of the semantic search: the library's ranked query and project map behind the
// agent's CodeIndex interface.
#pragma once
#include "agent/project_services.hpp"

namespace qyx::agent {

// A CodeIndex over index::query_index and index::build_project_map; the library's error text
// becomes the failure. Stateless, so one instance serves every thread.
CodeIndexPtr make_index_code_index();

}  // namespace qyx::agent
