// Where the system's folders lie on this machine. The Windows folders the programs know
// (APPDATA, LOCALAPPDATA, Documents) map to the same variables when set, else to XDG folders.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::platform {

namespace fs = std::filesystem;

// The running executable (the /proc/self/exe link), or nothing.
std::optional<fs::path> exe_path();
// The executable's folder; the current folder when that is unknown; "." when that fails too.
fs::path exe_dir();

// A variable set to nothing but blanks counts as unset in all of these.
// APPDATA: $APPDATA, else $XDG_CONFIG_HOME, else ~/.config; nothing without any of them.
std::optional<fs::path> app_data_dir();
// LOCALAPPDATA: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
std::optional<fs::path> local_app_data_dir();
// Documents: $QYX_DOCUMENTS_DIR, else XDG_DOCUMENTS_DIR as user-dirs.dirs (in $XDG_CONFIG_HOME,
// else ~/.config) names it, else $XDG_DOCUMENTS_DIR, else ~/Documents.
std::optional<fs::path> documents_dir();

// The executable file that PATH gives for a program name, as a shell would find it; nothing when
// none is there (a name with a '/' is no search: it is checked as it stands).
std::optional<fs::path> find_on_path(const std::string& program);

// A path is absolute when it starts at the root.
bool is_absolute_path(const fs::path& p);

}  // namespace qyx::platform
