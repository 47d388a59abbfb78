// The streamable HTTP transport of MCP: each JSON-RPC request one POST to the server's url,
// the reply in its body as one JSON document or an event stream. No state is kept here; the
// caller keeps the session id.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/net/http_client.hpp"
#include "mcp/mcp_host.hpp"

namespace qyx::client::mcp {

struct HttpReply {
  nlohmann::json result;                  // null when the reply had none
  std::optional<std::string> session_id;  // from the answer's Mcp-Session-Id
};

std::expected<HttpReply, std::string> mcp_http_request(const ServerCfg& cfg, std::uint64_t id, const std::string& method,
                                                       const nlohmann::json& params,
                                                       const std::optional<std::string>& session_id);

// The handshake: initialize, then the initialized notification (whose outcome is ignored);
// the session id the server assigned.
std::expected<std::optional<std::string>, std::string> mcp_http_initialize(const ServerCfg& cfg);

// The first candidate that is a JSON object with an unsigned `id` equal to `id`: its result,
// or "mcp error: <error>" when it has an `error` member; nothing when none matches. Shared
// with the SSE transport.
std::optional<std::expected<nlohmann::json, std::string>> match_reply(const std::string& candidate, std::uint64_t id);

// Sends a request of the MCP transports or the token endpoint, following at most 10 redirects
// itself: on a redirect to another origin only the first `public_headers` headers go on (the
// configured headers and Authorization stay behind). 301, 302 and 303 turn a POST into a GET.
// With `private_body` (a form holding a secret) a redirect to another origin is not followed:
// the redirect answer itself comes back.
std::expected<net::HttpResponse, net::HttpError> send_guarded(net::HttpRequest req, std::size_t public_headers,
                                                              bool private_body = false);

// A WARN line, once per URL in a process, when credentials may cross the network in clear
// (plain http to a host that is not loopback). Names the server and the URL only.
void warn_if_plain_http(const std::string& server, const std::string& url);

}  // namespace qyx::client::mcp
