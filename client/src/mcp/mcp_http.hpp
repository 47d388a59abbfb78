// The streamable HTTP transport of MCP: each JSON-RPC request one POST to the server's url,
// the reply in its body as one JSON document or an event stream. No state is kept here; the
// caller keeps the session id.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/net/http_client.hpp"
#include "mcp/mcp_host.hpp"

namespace qyx::client::mcp {

// A limit of one whole exchange (initialize and request, or a listing): a connect time-out
// always holds, and a deadline when one is set. `reached` tells the caller the deadline, not
// the server, ended it.
struct HttpLimit {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool reached = false;
};

// Every connection attempt of the MCP transports and the token requests ends after this.
inline constexpr std::chrono::seconds kMcpConnectTimeout{10};

struct HttpReply {
  nlohmann::json result;                  // null when the reply had none
  std::optional<std::string> session_id;  // from the answer's Mcp-Session-Id
};

// An event-stream body is read as it comes and the exchange ends at the first matching reply,
// so a server that keeps its stream open does not hold the caller.
std::expected<HttpReply, std::string> mcp_http_request(const ServerCfg& cfg, std::uint64_t id, const std::string& method,
                                                       const nlohmann::json& params,
                                                       const std::optional<std::string>& session_id,
                                                       HttpLimit* limit = nullptr);

// The handshake: initialize, then the initialized notification (whose outcome is ignored);
// the session id the server assigned.
std::expected<std::optional<std::string>, std::string> mcp_http_initialize(const ServerCfg& cfg,
                                                                           HttpLimit* limit = nullptr);

// The first candidate that is a JSON object with an unsigned `id` equal to `id`: its result,
// or "mcp error: <error>" when it has an `error` member; nothing when none matches. Shared
// with the SSE transport.
std::optional<std::expected<nlohmann::json, std::string>> match_reply(const std::string& candidate, std::uint64_t id);

// Sends a request of the MCP transports or the token endpoint, following at most 10 redirects
// itself: on a redirect to another origin only the first `public_headers` headers go on (the
// configured headers and Authorization stay behind). 301, 302 and 303 turn a POST into a GET.
// With `private_body` (a form holding a secret) a redirect to another origin is not followed:
// the redirect answer itself comes back. Every hop has the connect time-out and ends by
// `deadline`. With `on_body`, the final answer's body goes there as it arrives (false stops it)
// instead of into the response.
struct BodySinks {
  net::HeadSink on_head;
  net::ChunkSink on_chunk;
};
std::expected<net::HttpResponse, net::HttpError> send_guarded(
    net::HttpRequest req, std::size_t public_headers, bool private_body = false,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt, const BodySinks* on_body = nullptr);

// A WARN line, once per URL in a process, when credentials may cross the network in clear
// (plain http to a host that is not loopback). Names the server and the URL only.
void warn_if_plain_http(const std::string& server, const std::string& url);

}  // namespace qyx::client::mcp
