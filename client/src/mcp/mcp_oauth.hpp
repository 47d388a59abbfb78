// OAuth bearer tokens of the MCP servers reached over HTTP: two process-wide maps (access
// tokens with their end of use, refresh tokens) keyed by token URL, client id and scope, kept
// in memory only. Tokens and secrets leave this file only in the Authorization header.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/net/http_client.hpp"
#include "mcp/mcp_host.hpp"

namespace qyx::client::mcp {

// Adds "Authorization: Bearer <token>" when the server has a token URL and a token is cached,
// refreshed or obtained by the client-credentials grant; otherwise leaves the request as it
// is. Never fails. Token requests end by `deadline` when one is given.
void attach_oauth_bearer(net::HttpRequest& req, const ServerCfg& cfg,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Trades an authorization code for tokens and keeps them: {"expires_in", "ok", "refresh_token"
// (whether one came), "server"}, or the error text.
std::expected<nlohmann::json, std::string> exchange_oauth_code(const ServerCfg& cfg, const std::string& code,
                                                               const std::optional<std::string>& verifier);

}  // namespace qyx::client::mcp
