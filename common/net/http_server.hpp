// Our HTTP server layer: request and response values, a router with {name} segments, layers
// (middleware) around every route and the fallback, streamed bodies for server-sent events, and
// a listener that serves a router. The HTTP library stays behind this header.
//
// A request passes, in order: path matching (a route, a 405 answer or the fallback), the layers
// in the order they were added, the body limit, the handler. The body of a request on the wire
// is read only at the body-limit step, so a layer that looks at headers or the peer alone
// answers before any body byte is read.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/net/headers.hpp"

namespace qyx::net {

struct PeerAddr {
  std::string ip;  // usual text form: dotted decimal, or compressed lower-case IPv6
  std::uint16_t port = 0;
};

// What happened when the body still on the wire was pulled in.
enum class BodyRead { Ok, TooLarge, Broken };
// Reads the whole body into `into`, keeping at most `limit` bytes.
using BodySource = std::function<BodyRead(std::size_t limit, std::string& into)>;

struct Request {
  std::string method;        // as sent, upper case ("GET", "HEAD", ...)
  std::string path;          // as sent, without the query, still percent-encoded
  std::string query_string;  // the raw text after '?'
  std::vector<std::pair<std::string, std::string>> query;  // decoded name/value pairs, in order
  Headers headers;
  std::string body;  // filled before the handler runs
  std::optional<PeerAddr> peer;  // absent for a request injected without a connection
  std::vector<std::pair<std::string, std::string>> path_params;  // decoded, set by routing

  // Set by the listener while the body is still on the wire; empty for injected requests.
  BodySource body_source;
  // Set by the listener: false once the peer has closed the connection, so a handler that waits
  // long (a poll) can give up early. Empty for injected requests.
  std::function<bool()> peer_alive;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  std::optional<std::string_view> query_param(std::string_view name) const;  // first value
  // The named path segment of the matched route; empty when the route has no such name.
  std::string_view param(std::string_view name) const;
};

// A request as a client would send it: `target` is the path with an optional "?query".
Request make_request(std::string method, std::string_view target, std::string body = {});

// Percent-decoding; with plus_is_space (query strings) '+' reads as a blank. Bad escapes stay.
std::string percent_decode(std::string_view s, bool plus_is_space);
// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX: safe in a
// path segment and in a query value.
std::string percent_encode(std::string_view s);

// A body produced while it is sent (server-sent events). The listener calls `pull` on the
// connection's thread again and again; each call may block until it has something, hands bytes
// to `write` (which answers false once the peer is gone) and returns true to be called again or
// false when the stream is over. `on_close` runs exactly once: with true after the stream ended
// normally, with false when the peer went away, the server stopped, or the stream was dropped
// unsent (a HEAD request, a layer that replaced the answer).
class BodyStream {
 public:
  using Write = std::function<bool(std::string_view)>;
  using Pull = std::function<bool(const Write& write)>;

  explicit BodyStream(Pull pull, std::function<void(bool finished)> on_close = {});
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  bool pull(const Write& write) { return pull_(write); }
  void close(bool finished);

 private:
  Pull pull_;
  std::function<void(bool)> on_close_;
  bool closed_ = false;
};

struct Response {
  int status = 200;
  Headers headers;           // the listener frames the body; only HEAD answers carry Content-Length
  std::string content_type;  // empty: no Content-Type field
  std::string body;
  std::shared_ptr<BodyStream> stream;  // when set, the body is streamed and `body` is unused

  static Response empty(int status);
  // `text/plain; charset=utf-8`; the text is the whole body.
  static Response text(int status, std::string msg);
  // `application/json`, compact; keys in the value's own order.
  static Response json(int status, const nlohmann::json& value);
  template <class J>
    requires std::same_as<J, nlohmann::ordered_json>
  static Response json(int status, const J& value) {
    return json_text(status, ordered_compact(value));
  }
  // A body that is JSON text already.
  static Response json_text(int status, std::string json);
  // 200 `text/event-stream` with Cache-Control: no-cache; the events come from `pull`.
  static Response sse(BodyStream::Pull pull, std::function<void(bool finished)> on_close = {});

 private:
  static std::string ordered_compact(const nlohmann::ordered_json& v);
};

// One server-sent event: an optional "event:" line, one "data:" line per line of `data`, and
// the blank line that ends it.
std::string sse_event(std::string_view data, std::string_view event = {});

using Handler = std::function<Response(Request&)>;

class Router;

// The rest of the chain after a layer: the next layer, or at the end the route's handler (behind
// the body limit), the 405 answer, or the fallback.
class Next {
 public:
  Response operator()(Request& req) const;

 private:
  friend class Router;
  struct Endpoint;
  Next(const Router* r, std::size_t layer, const Endpoint* ep) : router_(r), layer_(layer), ep_(ep) {}
  const Router* router_;
  std::size_t layer_;
  const Endpoint* ep_;
};

using Layer = std::function<Response(Request&, Next)>;

// Routes by method and pattern. A pattern is "/" or "/seg/seg..." where a segment is fixed text
// or "{name}" (one whole, non-empty path segment, handed to the handler decoded). At each place a
// fixed segment wins over a named one; when the rest of the path then fails to match, the named
// one is tried. Every GET route also answers HEAD (same status and headers, no body). A path
// that matches a pattern but not its methods gets 405 with an Allow field; a path that matches
// no pattern goes to the fallback, else 404 with an empty body.
//
// Assembly happens once, before serving: a malformed pattern, an unknown method or a second
// route for one method and pattern aborts the program. Once served the router is read-only and
// handle() may run on many threads at once.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Methods: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS.
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
  Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
  Router& patch(std::string_view pattern, Handler h) { return route("PATCH", pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }
  Router& fallback(Handler handler);

  // Layers run in the order added: the first one added sees every request first and its
  // answer last. They wrap the routes, the 405 answers and the fallback alike.
  Router& layer(Layer layer);

  // Most bytes of a request body a handler is given; a larger body gets 413 before the handler
  // runs. Default 2 MiB.
  Router& body_limit(std::size_t bytes);
  std::size_t body_limit() const;

  // The whole path of one request, in process: what the listener calls for every request, and
  // what tests call to inject a request with or without a peer address.
  Response handle(Request req) const;

 private:
  friend class Next;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Response run_endpoint(const Next::Endpoint& ep, Request& req) const;
};

struct ServerOptions {
  // Every connection holds one thread while it is open: between keep-alive requests (up to
  // keep_alive_timeout_s), through a long poll and for the whole of a streamed answer. The most
  // threads must cover the browser's parallel connections of every open UI page, the client's
  // hub polls and every running stream at once, so it is generous; threads start only as
  // connections need them, and a connection beyond the most waits for a free thread.
  std::size_t threads = 256;
  int keep_alive_timeout_s = 5;
  std::size_t keep_alive_max_requests = 10000;
  int read_timeout_s = 5;
  int write_timeout_s = 5;
  // A body left unread (answered by a layer, refused as too large, or not needed) is read and
  // thrown away up to this many bytes so the connection stays usable; a longer one is cut off
  // by closing the connection after the answer.
  std::size_t drain_limit = 128ull * 1024 * 1024;
};

// How long a stop lets running requests finish before it closes their connections.
inline constexpr std::chrono::seconds kStopGrace{3};

// Serves one router on host:port. The host may be a name, an IPv4 address or an IPv6 address
// ("::" listens on both families as the kernel's IPV6_V6ONLY default allows; IPv4 peers then
// appear as ::ffff:a.b.c.d). Port 0 picks a free port.
class Server {
 public:
  static std::expected<std::unique_ptr<Server>, std::string> bind(std::shared_ptr<const Router> router,
                                                                   const std::string& host, std::uint16_t port,
                                                                   ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;  // the bound port

  // Serves on the calling thread until stop(); an error when the listener fails.
  std::expected<void, std::string> serve();
  // serve() on a thread of its own.
  void start();
  // Stops accepting and returns once serve() has returned, which waits for every open
  // connection: an idle keep-alive connection is closed at once (its reading side is shut), a
  // running request may finish within kStopGrace (a body still being read ends early); past
  // it a streamed answer ends when its current pull returns and every connection is shut both
  // ways, so no write or read of a request waits on its peer. A handler still running after a
  // second kStopGrace is left to finish on its own: serve() and stop() return without it (its
  // thread keeps what it uses alive), so a stop never hangs. Thread-safe and idempotent; never
  // call it from a handler.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  // Shared with the library's accept loop, which may outlive a stop that gave up waiting on a
  // handler that does not return.
  std::shared_ptr<Impl> impl_;
};

}  // namespace qyx::net
