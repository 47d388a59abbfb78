// The client's own settings file (client_settings.json in the client data folder, one key: the
// wanted number of agent pollers), the rule that turns it into the number that runs, and the
// routes that read and change it.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qyx::net {
class Router;
}

namespace qyx::client::app {

inline constexpr std::uint64_t kMaxPollers = 128;

// The number of agent pollers that should run. Start-up and the supervisor set it, the
// settings route after a change; every poller reads it before each poll.
extern std::atomic<std::uint64_t> poller_target;

// The file's "pollers"; 0 when the file is missing, unreadable, not one JSON object, holds the
// key twice, or holds anything but a non-negative integer there.
std::uint64_t read_settings_pollers();
// QYX_POLLERS when it is a whole decimal number (a leading "+" allowed, no blanks).
std::optional<std::uint64_t> env_pollers();
// QYX_POLLERS when it parses, else the file's value.
std::uint64_t configured_pollers();
// At least 1: one per processor for 0 (uncapped), else the configured value up to 128.
std::uint64_t effective_pollers();
// {auto, cpu, effective, max, pollers}.
nlohmann::json settings_json();
// The file's "server_token" (the access token for a server on another machine), trimmed; empty
// when it has none.
std::string read_settings_server_token();
// Writes the file ({"pollers": n}, two-space indent, a "server_token" the file holds kept
// beside it) atomically, its folder created first.
std::expected<void, std::string> write_settings_pollers(std::uint64_t pollers);

// GET and POST /api/local/settings on the UI port's router; POST only from this machine.
void mount_local_settings_routes(net::Router& router, std::uint16_t ui_port);

}  // namespace qyx::client::app
