// Names of the executables that an update swaps, all in the folder of the running program:
// the kept previous version ("<exe>.old") and the version a rollback removed ("<exe>.broken").
#pragma once
#include <filesystem>

#include "common/core/exe_swap.hpp"

namespace qyx::platform {

inline constexpr const char* kServerExeName = "qyx-server";
inline constexpr const char* kClientExeName = "qyx-client";

inline std::filesystem::path old_exe_name(const std::filesystem::path& exe) { return core::backup_name(exe); }
inline std::filesystem::path broken_exe_name(const std::filesystem::path& exe) { return core::broken_name(exe); }

}  // namespace qyx::platform
