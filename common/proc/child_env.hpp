// Variables that every child started from now on inherits over this process's own environment.
// The process's environment itself never changes: setenv beside running threads is not safe,
// and the process's own settings keep the values it started with. proc::current_environment()
// and every spawn that inherits the environment carry the overlay.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::proc {

// Sets `name` for every later child; a later set of the same name replaces it. The caller
// checks the name (not empty, no "=" or NUL) and the value (no NUL).
void set_child_env(const std::string& name, const std::string& value);

// The value a child started now would see: the overlay's, else this process's own.
std::optional<std::string> child_env_value(const std::string& name);

// A copy of the overlay.
std::map<std::string, std::string> child_env_overlay();

}  // namespace qyx::proc
