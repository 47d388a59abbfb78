// Small operations several plugin callers share: the per-plugin inject token, the registry
// search, a plugin's target chat, and the texts of the signature check and the installer.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::plugins {

// The token in `.inject-token` of the plugin's own folder (read trimmed); a missing or blank
// file gets a new 32-hex token (file 0600, no line end); a plugin without its folder (not
// installed) has none and nothing is made for it. Concurrent first requests
// for one id get the same token. An id that breaks the id rule is refused before any path is
// built. Failure: the system's error text.
std::expected<std::string, std::string> plugin_inject_token(std::string_view id);

// Whether the query occurs in the lower-cased compact JSON of the entry's `id`, `name` and
// `description` (null when missing) joined with single spaces; an empty query matches all.
bool registry_entry_matches(std::string_view query, const nlohmann::json& entry);
// Keeps, in order, the entries that match.
void filter_registry_entries(std::vector<nlohmann::json>& entries, std::string_view query);

// The trimmed `chat_id` of the discovered plugin whose id equals `id` exactly, or "".
std::string find_plugin(std::string_view id);

// "manifest {id}: {the system's text}".
std::string manifest_write_error(std::string_view id, std::string_view system_error);
// {"Ok": result} or {"Err": "text"}.
nlohmann::json step_outcome_json(const std::expected<nlohmann::json, std::string>& step);

}  // namespace qyx::plugins
