// update-state.json in the program home folder: what an update left for the next starts.
#pragma once
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qyx::update {

// The file's JSON value; an empty object when missing, unreadable or not JSON.
nlohmann::json read_update_state();
// Writes the value pretty-printed, atomically; creates the home folder. The error text when the
// file could not be written (the old one is then left as it was).
std::expected<void, std::string> write_update_state(const nlohmann::json& state);

// Removes stale downloads and staged items from the updates folder; returns how many went.
std::size_t prune_update_dir();

}  // namespace qyx::update
