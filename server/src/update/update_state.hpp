// What the updater keeps: update-state.json in the program home (what an update leaves for the
// next starts), the in-memory update status the page polls, and the updates folder of staged
// packages.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::update {

// The version this program runs, as every version comparison of the updater sees it: the
// build's own version.
std::string running_version();
// Makes running_version() give `version` (empty: the build's again), for tests of a build of
// another version.
void set_running_version_for_tests(std::string version);
// H/update-state.json.
std::filesystem::path update_state_path();

// The text at `key` of a JSON object; empty when missing or not text.
std::string string_field(const nlohmann::json& obj, const char* key);

// The file's JSON object; an empty object when missing, unreadable, not JSON or not an object.
nlohmann::json read_update_state();
// Writes the value pretty-printed, atomically; creates the home folder. The error text when the
// file could not be written (the old one is then left as it was).
std::expected<void, std::string> write_update_state(const nlohmann::json& state);
// Reads the state, lets `change` edit it and writes it back, all under one process-wide lock,
// so two writers never lose each other's keys. `change` returns false to write nothing. Gives
// the state as it stands afterwards, or the write's error text.
std::expected<nlohmann::json, std::string> change_update_state(const std::function<bool(nlohmann::json&)>& change);

// Whether a release version can name a folder under updates/: 1 to 64 bytes of letters,
// digits and "._+-", and not "." or "..".
bool is_safe_version_name(std::string_view version);
// H/updates.
std::filesystem::path updates_dir();

// Removes the ".part" files and every version folder but `keep` directly in the updates folder;
// links and other files stay. Gives how many entries went.
std::size_t prune_update_dir(const std::optional<std::string>& keep = std::nullopt);
// Removes updates/<version> when the version is a safe name and the entry is a real folder.
void discard_staged_version(std::string_view version);

// The update status: merges the keys of an object patch (anything else changes nothing).
void set_update_status(const nlohmann::json& patch);
// Sets "status" to `word`, empties version, notes, staged_path, sha256 and error, size_bytes 0.
void reset_update_status(std::string_view word);
// A copy of the status after the staleness check of a staged package, with "current",
// "channel" and "auto_apply" added (never stored).
nlohmann::json update_status_json();
// Back to the status of a fresh process.
void clear_update_status_for_tests();

}  // namespace qyx::update
