// Our HTTP client: one request at a time per call, whole or streamed bodies, time-outs and
// cancellation. libcurl stays behind this header.
//
// Every call builds its own transfer, so one HttpClient may be used from many threads at once.
// What a peer sends is bounded: a collected body by body_limit, a line by line_limit.
// Proxies come from the environment as libcurl reads it (http_proxy, HTTPS_PROXY, ALL_PROXY,
// no_proxy / NO_PROXY); localhost, 127.0.0.1 and ::1 are never proxied. Failures are values;
// nothing here throws.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/net/headers.hpp"
#include "common/net/ip_ranges.hpp"
#include "qyx_version.hpp"

namespace qyx::net {

struct HttpError {
  enum class Kind {
    InvalidRequest,  // a URL or method the client will not send
    Connect,         // name resolution or the TCP connection failed
    Timeout,         // connect, whole-request, read or head time-out
    Tls,
    Cancelled,  // the stop token or stop flag was raised
    TooLarge,   // a buffered body or a line of a streamed one passed its limit
    Transport,  // anything else on the wire: reset, malformed answer, ...
    Refused,    // the request's connect_check refused the address
  };
  Kind kind = Kind::Transport;
  std::string text;  // libcurl's description, or ours for our own time-outs and cancellation
};

// Limits of a request; a member left unset means no limit of that kind (for connect: libcurl's
// own 300 s).
struct Timeouts {
  std::optional<std::chrono::milliseconds> connect;  // name resolution and the TCP/TLS handshake
  // The whole request, from the start to the last body byte.
  std::optional<std::chrono::milliseconds> total;
  // The longest stretch without any byte moving in either direction, counted from the start
  // and restarted on every read, so waiting for the head counts too; time spent inside the
  // chunk sink does not count.
  std::optional<std::chrono::milliseconds> read;
  // From the start until the final answer's head has arrived (redirects and 1xx answers
  // included); the body's time does not count.
  std::optional<std::chrono::milliseconds> head;
};

inline constexpr std::size_t kDefaultBodyLimit = 64ull * 1024 * 1024;
inline constexpr std::size_t kDefaultLineLimit = 16ull * 1024 * 1024;

struct ClientOptions {
  Timeouts timeouts;  // the default of every request
  // The most bytes send() collects of a body; past it the request fails (TooLarge).
  std::size_t body_limit = kDefaultBodyLimit;
  // The longest line send_lines() holds while it waits for its "\n"; past it the request fails.
  std::size_t line_limit = kDefaultLineLimit;
  bool follow_redirects = true;  // at most 10
  std::string user_agent = std::string("vandrel/") + kVersion;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty, or always for POST, PUT and PATCH
  // Per-request limits; each set member replaces the client's default of its kind.
  Timeouts timeouts;
  // Cancellation: either one, when raised, ends the transfer within about 50 ms with a
  // Cancelled failure. The flag must outlive the call.
  std::stop_token stop;
  const std::atomic<bool>* stop_flag = nullptr;
  // Asked before each connection opens (the first, each redirect's, each of a name's addresses)
  // with the address and port the socket is about to connect to, after name resolution: a text
  // refuses it, and the request fails (Refused) with that text. The connection is made to the
  // very address checked, never looked up again. Through a proxy it is the proxy's address.
  std::function<std::optional<std::string>(const IpAddr& ip, std::uint16_t port)> connect_check;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // as the server sent it on its status line
  Headers headers;     // of the final answer (after redirects and 1xx answers)
  std::string body;    // empty for streamed calls
  bool success() const { return status >= 200 && status <= 299; }
};

// Called once the final answer's head has arrived; false ends the transfer.
using HeadSink = std::function<bool(const HttpResponse& head)>;
// Called for each piece of the body as it arrives (never with an empty piece); false ends it.
using ChunkSink = std::function<bool(std::string_view chunk)>;
// One line of the body without its "\n" (and without a "\r" before it); false ends it.
using LineSink = std::function<bool(std::string_view line)>;

// The standard reason phrase of a status code; empty for a code without one.
std::string_view reason_phrase(int status);

// Cuts a stream of chunks into lines. A line ends at "\n"; a "\r" before it is dropped.
// At most `max_line` bytes may come before a "\n": a longer line is not held, the splitter
// stops instead.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kDefaultLineLimit) : max_line_(max_line) {}
  // Hands every completed line to `sink`; false as soon as the sink asks to stop or a line
  // grew past the limit (then overflowed() is true).
  bool feed(std::string_view chunk, const LineSink& sink);
  // The last line when the stream did not end with "\n" (nothing when it did).
  bool finish(const LineSink& sink);
  bool overflowed() const { return overflowed_; }

 private:
  std::size_t max_line_;
  bool overflowed_ = false;
  std::string partial_;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});

  // The whole answer, any status. A failure only when no complete answer arrived.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& req) const;
  std::expected<HttpResponse, HttpError> get(std::string url, Headers headers = {}) const;
  std::expected<HttpResponse, HttpError> post(std::string url, std::string body, Headers headers = {}) const;

  // The body goes to `on_chunk` as it arrives; the answer returned carries the head only.
  // A sink that returns false ends the transfer early, which is no failure: the head is still
  // returned. `on_head` may be empty.
  std::expected<HttpResponse, HttpError> send_streamed(const HttpRequest& req, const HeadSink& on_head,
                                                       const ChunkSink& on_chunk) const;
  // As send_streamed, with the body cut into lines; a last line without "\n" is delivered too.
  // A line longer than the options' line_limit fails the request (TooLarge).
  std::expected<HttpResponse, HttpError> send_lines(const HttpRequest& req, const HeadSink& on_head,
                                                    const LineSink& on_line) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace qyx::net
