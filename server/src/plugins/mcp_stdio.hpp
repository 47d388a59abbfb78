// The server's own MCP servers spoken to over a child's standard input and output: JSON-RPC
// 2.0, one compact message per line. Each caller starts a process, runs the handshake and one
// request, and ends the process itself (wait_child_exit), whatever the outcome.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/proc/interactive_child.hpp"
#include "plugins/server_mcp.hpp"

namespace qyx::plugins {

// How long one request waits for its reply, counted from the flush of the request line.
inline constexpr std::chrono::milliseconds kMcpRequestLimit{25'000};
// The longest line read from a server; a longer one fails the request.
inline constexpr std::size_t kMcpLineLimit = 64ull * 1024 * 1024;
// The name this client gives in the handshake.
inline constexpr const char* kMcpClientName = "qyx-server";

struct McpStdioSession {
  std::unique_ptr<proc::InteractiveChild> child;
  // The reply's deadline after the flush; tests shorten it.
  std::chrono::milliseconds request_limit = kMcpRequestLimit;
};

// Starts the configured command with its arguments; stdin and stdout piped, stderr on the null
// device, a process group of its own. The environment is the server's without credential-named
// variables, with the configuration's `env` on top. "spawn {command}: {why}".
std::expected<McpStdioSession, std::string> mcp_stdio_spawn(const ServerCfg& cfg);
// Sends one request and waits for the reply with the same integer id: its `result` (null when
// it has none), or "mcp error: {error}", "timeout", "server closed stdout", "write: …", "read: …".
// Other lines (banners, notifications, other ids) are skipped.
std::expected<nlohmann::json, std::string> mcp_stdio_request(McpStdioSession& s, std::uint64_t id,
                                                             std::string_view method, const nlohmann::json& params);
// `initialize` (id 1), then the "notifications/initialized" notification.
std::expected<void, std::string> mcp_stdio_initialize(McpStdioSession& s);
// Ends the server: its input closed, SIGTERM to its group, SIGKILL to what is left, reaped.
// The exit code when it was known.
std::optional<int> wait_child_exit(McpStdioSession& s);

// The `servers` list of the desktop client's MCP catalogue reply, when the reply is an object
// and that member a list.
std::optional<nlohmann::json> mcp_servers_from_config(const std::optional<nlohmann::json>& reply);

}  // namespace qyx::plugins
