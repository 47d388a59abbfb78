// Installing a staged release on the user's OK: the staged package is checked once more against
// a fresh signed manifest and its own hash, its two executables are unpacked, and both are put in
// place of the installed ones, each keeping the replaced file as "<name>.old", with the pending
// version recorded in update-state.json (before the first rename) for the next start to confirm
// or roll back.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::update {

// The executables a package holds, as files: the package itself when it is not a ZIP archive
// (it does not begin with "PK"), else the entries whose last name segment is the server's or
// the client's executable name (any case), unpacked under "unpacked" beside the package.
std::expected<std::vector<std::filesystem::path>, std::string> unpack_update_archive(const std::filesystem::path& staged);

// The first path of `files` whose file name, in lower case, is `lower_name`.
std::optional<std::filesystem::path> find_unpacked_file(const std::vector<std::filesystem::path>& files,
                                                        std::string_view lower_name);

// Unpacks the package and swaps the executables of the folder of `exe` (the running server) by
// their names, recording the pending version (core::swap_in_executables): a kill at any moment
// leaves the old pair or the new pair. On any failure the installed executables are as before.
std::expected<void, std::string> apply_staged_update(const std::filesystem::path& staged,
                                                     const std::optional<std::filesystem::path>& exe);

// POST /api/update/apply: the status view with "status" "applied", or {"error","status":"error"}.
// One apply at a time; a second one meanwhile is refused at once.
nlohmann::json apply_update(const std::optional<std::filesystem::path>& exe, std::stop_token stop = {});

}  // namespace qyx::update
