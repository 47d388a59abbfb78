// The SSE transport of MCP: one call is one whole session (open the event stream, wait for
// the announced POST URL, initialize, notify, send the request, wait for its reply, close).
#pragma once
#include <chrono>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/mcp_host.hpp"

namespace qyx::client::mcp {

// The reply's result, or the failure's text.
std::expected<nlohmann::json, std::string> mcp_sse_call(const ServerCfg& cfg, const std::string& method,
                                                         const nlohmann::json& params);

// Tests only: the wait for the POST URL (20 s) and for each reply (120 s).
void set_sse_deadlines(std::chrono::milliseconds endpoint, std::chrono::milliseconds reply);

}  // namespace qyx::client::mcp
