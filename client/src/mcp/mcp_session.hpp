// The session layer shared by the catalogue and the tool calls: the transport choice, the pool
// of running stdio servers and the one-request exchange over each transport.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/mcp_host.hpp"

namespace qyx::client::mcp {

bool is_sse_transport(const ServerCfg& cfg);
// The configuration a pooled process was started with; another value replaces the process.
std::string session_key(const ServerCfg& cfg);

// An unsigned decimal setting (an optional "+", digits only; anything else the default),
// clamped to [lo, hi].
std::uint64_t env_seconds(const char* name, std::uint64_t def, std::uint64_t lo, std::uint64_t hi);
std::uint64_t mcp_call_timeout_secs();
std::uint64_t mcp_idle_timeout_secs();
std::uint64_t mcp_idle_secs();

struct ExchangeFailure {
  std::string text;
  bool cut = false;  // ended by the caller's limit, not by the server
};

struct ExchangeLimits {
  // Everything, the wait for the pool included, ends here.
  std::optional<std::chrono::steady_clock::time_point> overall;
  // The request alone, counted from just before it is written.
  std::optional<std::chrono::seconds> request;
};

// One request over the pooled stdio session of the server: started or replaced as needed,
// killed after any failure (also when a limit cuts it).
std::expected<nlohmann::json, ExchangeFailure> stdio_exchange(const ServerCfg& cfg, const std::string& method,
                                                              const nlohmann::json& params, ExchangeLimits limits);

// One request over the server's transport (SSE, streamable HTTP or the stdio pool).
std::expected<nlohmann::json, ExchangeFailure> mcp_exchange(const ServerCfg& cfg, const std::string& method,
                                                            const nlohmann::json& params, ExchangeLimits limits);

// Ends the pooled process of the server, if one runs (its entry was removed).
void close_pooled_session(const std::string& name);
// The pid of the server's pooled process, if any (tests and the benchmark).
std::optional<int> pooled_pid(const std::string& name);
// Tests only: the clock a pooled session's idle time is read from.
void set_session_clock(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace qyx::client::mcp
