// Python jobs: the model's code cleaned of Markdown fences and "python -c" wrappers, run through
// the process runner, and run again after pip installs the modules its error output names as
// missing (at most three passes of two installs each).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::client::bridge {

struct PythonJob {
  std::string cmd;  // the code
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
  bool kill_childs = true;
};

// The last run's result; with installs, `auto_installed` (packages pip installed, in order),
// `auto_install_failed` (installs that failed) and `long_work` true; `auto_install_skipped`
// lists missing modules that are not installed (a name pip must not see, or a package outside
// the table while QYX_PY_AUTOINSTALL is not "1").
nlohmann::json run_python_job(const PythonJob& job);

std::string normalise_python_code(std::string_view cmd);
// Module names after "No module named" in the error output, in order of first appearance.
std::vector<std::string> missing_python_modules(std::string_view stderr_text);
// The pip package of a module: the table's name for its first part, else that part as written.
std::string pip_package_for_module(std::string_view module);
// Whether pip may be asked for the package: a well-known one of the table, or any plain
// package name ([A-Za-z0-9][A-Za-z0-9._-]*) when QYX_PY_AUTOINSTALL is "1".
bool may_install_package(std::string_view package);
// The two-line Python program that installs the package into the running Python and ends with
// pip's exit code.
std::string pip_install_program(std::string_view package);

}  // namespace qyx::client::bridge
