// Names of the executables that an update swaps, all in the folder of the running program:
// the kept previous version ("<exe>.old") and the version a rollback removed ("<exe>.broken").
#pragma once
#include <filesystem>

namespace qyx::platform {

inline constexpr const char* kServerExeName = "qyx-server";
inline constexpr const char* kClientExeName = "qyx-client";

inline std::filesystem::path old_exe_name(const std::filesystem::path& exe) {
  auto p = exe;
  p += ".old";
  return p;
}
inline std::filesystem::path broken_exe_name(const std::filesystem::path& exe) {
  auto p = exe;
  p += ".broken";
  return p;
}

}  // namespace qyx::platform
