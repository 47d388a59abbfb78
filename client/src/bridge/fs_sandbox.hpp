// The client's own check of the project sandbox: the server names the project folder in a
// job's `sandbox_root`, and every path the job touches must lie inside it once symbolic links
// and ".." are resolved on this machine.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qyx::client::bridge {

// The real path `path` names or would name: the nearest existing ancestor resolved by the
// system, the missing rest appended (its ".." taken lexically, since nothing below a missing
// folder can be a link). Relative paths start at the client's working folder.
std::string resolved_path(std::string_view path);

// True when `path` lies inside `root` (both resolved as above); a root that does not exist
// holds nothing.
bool path_within(std::string_view path, std::string_view root);

// "sandbox: путь вне проекта: <path>" when `path` leaves `root`.
std::optional<std::string> sandbox_refusal(std::string_view path, std::string_view root);

}  // namespace qyx::client::bridge
