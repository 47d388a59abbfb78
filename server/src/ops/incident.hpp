// Incident files: one pretty-printed JSON file per incident in the data folder's "incidents"
// folder (0700, files 0600: they copy prompts and results), named by the chat and the UTC time.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qyx::ops {

// Writes incidents/<chat>-<UTC %Y%m%d-%H%M%S>.json ({chat, created_at, details, events,
// reason, system: {version}, trace_path}) in the data folder and returns its path; "events" are
// the JSON lines among the last 300 of the chat's trace, oldest first. A name already taken gets "-2", "-3" …
// before ".json", so an incident never replaces another. A chat id that could not name a file
// (core::is_safe_id) writes nothing and fails.
std::expected<std::filesystem::path, std::string> write_incident(std::string_view chat_id, std::string_view reason,
                                                                 const nlohmann::json& details);
// The same in a given data folder at a given time.
std::expected<std::filesystem::path, std::string> write_incident_in(const std::filesystem::path& data_dir,
                                                                    std::chrono::system_clock::time_point now,
                                                                    std::string_view chat_id, std::string_view reason,
                                                                    const nlohmann::json& details);

}  // namespace qyx::ops
