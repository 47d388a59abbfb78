// The restart after an installed update: a small detached shell helper ends the client and the
// server and starts the client again, which starts the new server. Only a loopback peer may
// ask for it, since it ends both programs.
#pragma once
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::update {

// An IPv4 address of 127/8 or the IPv6 loopback ::1 (an IPv4 address in IPv6 form is not).
bool is_loopback_peer(std::string_view ip);

// QYX_CLIENT_PID's value as a process id: decimal digits with an optional leading "+", fitting
// 32 unsigned bits, and not 0 (which a kill would read as the helper's own process group).
std::optional<std::uint32_t> parse_client_pid(const std::optional<std::string>& text);

// Each helper runs from a private folder of the temporary folder named with this prefix.
inline constexpr std::string_view kRestartHelperPrefix = "qyx-update-restart-";
// A helper folder this old has long finished (a helper runs for about three seconds).
inline constexpr std::chrono::hours kStaleHelperAge{1};

// The helper's text: pause, end the client and the server by id, pause, start the client, then
// remove the helper's own `folder`.
std::string restart_script(std::uint32_t client_pid, pid_t server_pid, const std::filesystem::path& client,
                           const std::filesystem::path& folder);

// Removes the helper folders in the temporary folder that this user owns and that have not
// changed for `min_age`: those of helpers that were ended before they could remove their own.
// A younger folder may belong to a running helper and stays; links and other entries stay.
// Gives how many went.
std::size_t prune_restart_helpers(std::chrono::seconds min_age = kStaleHelperAge);

struct RestartRequest {
  std::string peer_ip;
  std::optional<std::filesystem::path> exe;  // the running server
  std::optional<std::string> client_pid;     // QYX_CLIENT_PID as set
  pid_t server_pid = 0;
};

// POST /api/update/restart: {"restarting":true,"client_pid","server_pid"} once the helper runs,
// else {"error","ok":false} with nothing written and nothing logged.
nlohmann::json restart_after_update(const RestartRequest& req);

}  // namespace qyx::update
