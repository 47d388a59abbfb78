// Whether a project knows a file: listed in its code index, or else present on disk.
#pragma once
#include <string_view>

namespace qyx::index {

// The reference is trimmed and its backslashes become slashes; empty gives false. True when a
// key of the index's `files` map equals it or ends with "/" and it; otherwise (also without a
// usable index) true exactly when project/reference is an existing file, links followed.
bool index_contains_file(std::string_view project, std::string_view ref);

}  // namespace qyx::index
