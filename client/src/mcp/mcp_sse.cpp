/*
 * Carries one MCP request over a fresh event stream. A thread reads the GET's body and queues it
 * as Pieces; the calling thread turns them into events through SseReader, while its messages go
 * out as separate POSTs. Replies are taken from the stream, not from the POST answers, so the
 * stream must stay open until the last wait ends. The order is fixed: response head, POST URL,
 * initialize and its reply, the initialized notification, then the request.
 */
#include "mcp/mcp_sse.hpp"

#include <atomic>
#include <thread>

#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "common/net/url.hpp"
#include "common/rt/channel.hpp"
#include "mcp/mcp_http.hpp"
#include "mcp/mcp_oauth.hpp"
#include "mcp/sse_stream.hpp"

namespace qyx::client::mcp {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Both waits are in milliseconds. Each is read once when a wait begins, so a change through
// set_sse_deadlines affects later waits only.
std::atomic<std::int64_t> endpoint_ms{20'000};
std::atomic<std::int64_t> reply_ms{120'000};

// What the stream's thread hands over: the answer's head, body chunks, then the end or the
// read failure.
struct Piece {
  enum Kind { Head, Chunk, End, Failed } kind;
  int status = 0;
  std::string text;  // the chunk, the reason phrase or the failure
};

// The GET of the event stream on a thread of its own, its body through a bounded channel so
// a server that floods the stream waits for the reader. Dropping it closes the stream.
class Stream {
 public:
  explicit Stream(net::HttpRequest req) {
    auto [tx, rx] = rt::channel<Piece>(64);
    rx_ = std::move(rx);
    // The same token goes into the request and into the channel sends below, so one request_stop()
    // also wakes a thread blocked on a full channel.
    req.stop = stop_.get_token();
    thread_ = std::jthread([req = std::move(req), tx = std::move(tx)]() mutable {
      // The stream follows no redirect: its headers and token would go along.
      net::ClientOptions opts;
      opts.follow_redirects = false;
      auto r = net::HttpClient(opts).send_streamed(
          req,
          [&](const net::HttpResponse& head) {
            return tx.send(Piece{Piece::Head, head.status, head.reason}, req.stop) == rt::SendResult::Sent;
          },
          [&](std::string_view chunk) {
            return tx.send(Piece{Piece::Chunk, 0, std::string(chunk)}, req.stop) == rt::SendResult::Sent;
          });
      // A failure can come before or after the head: mcp_sse_call reports the first kind with its
      // "SSE GET" prefix, while the reader passes the second on as its own text.
      if (!r) (void)tx.send(Piece{Piece::Failed, 0, r.error().text}, req.stop);
      else (void)tx.send(Piece{Piece::End, 0, ""}, req.stop);
    });
  }
  // The stop has to come before the members are destroyed, because thread_ joins there and would
  // otherwise wait for a server that may keep the stream open.
  ~Stream() {
    stop_.request_stop();
    rx_.reset();
  }
  // Nothing means the deadline passed. A closed channel is turned into End, so callers handle a
  // vanished sender like the end of the body.
  std::optional<Piece> next(Clock::time_point deadline) {
    Piece p{Piece::End};
    const auto st = rx_.recv_until(p, deadline);
    if (st == rt::RecvStatus::Ok) return p;
    if (st == rt::RecvStatus::Closed) return Piece{Piece::End};
    return std::nullopt;
  }

 private:
  std::stop_source stop_;
  rt::Receiver<Piece> rx_;
  std::jthread thread_;  // joined first on destruction: declared last
};

// Shared by the GET and the POSTs, so both carry the same configured headers and token.
void add_configured(net::HttpRequest& req, const ServerCfg& cfg) {
  for (const auto& [k, v] : cfg.headers) req.headers.add(k, v);
  attach_oauth_bearer(req, cfg);
}

// Success means only that the message was accepted: the answer's body is ignored, and the caller
// waits on the stream for the reply.
std::expected<void, std::string> post(const std::string& url, const ServerCfg& cfg, const json& message) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.add("Content-Type", "application/json");
  add_configured(req, cfg);
  req.body = message.dump();
  auto r = send_guarded(std::move(req), 1);
  if (!r) return std::unexpected("SSE POST: " + r.error().text);
  if (!r->success())
    return std::unexpected("SSE POST: HTTP " + std::to_string(r->status) + " " + std::string(net::reason_phrase(r->status)));
  return {};
}

std::expected<json, std::string> wait_reply(SseReader& reader, std::uint64_t id) {
  // One deadline covers the whole wait, so unrelated events do not extend it: with 120 s, an event
  // skipped after 100 s leaves 20 s for the reply.
  const auto deadline = Clock::now() + std::chrono::milliseconds(reply_ms.load());
  for (;;) {
    auto ev = parse_sse_stream(reader, deadline);
    if (!ev) return std::unexpected(ev.error());
    if (!*ev) return std::unexpected(std::string("SSE response timeout"));
    if (auto m = match_reply((*ev)->data, id)) return *m;
  }
}

}  // namespace

void set_sse_deadlines(std::chrono::milliseconds endpoint, std::chrono::milliseconds reply) {
  endpoint_ms = endpoint.count();
  reply_ms = reply.count();
}

std::expected<json, std::string> mcp_sse_call(const ServerCfg& cfg, const std::string& method, const json& params) {
  const std::string url(core::trim_unicode(cfg.url));
  // The base of relative POST URLs, checked before anything is sent.
  auto base = net::parse_url(url);
  if (!base) return std::unexpected("SSE URL: " + base.error());
  warn_if_plain_http(cfg.name, url);

  net::HttpRequest get;
  get.url = url;
  get.headers.add("Accept", "text/event-stream");
  add_configured(get, cfg);
  Stream stream(std::move(get));
  // Shared by the head and the POST URL: with 20 s, a head that arrives after 15 s leaves 5 s for
  // the URL.
  const auto endpoint_deadline = Clock::now() + std::chrono::milliseconds(endpoint_ms.load());

  auto head = stream.next(endpoint_deadline);
  if (!head) return std::unexpected(std::string("SSE endpoint timeout"));
  if (head->kind == Piece::Failed) return std::unexpected("SSE GET: " + head->text);
  if (head->kind != Piece::Head) return std::unexpected(std::string("SSE GET: no answer"));
  // Since redirects are not followed, a 3xx answer ends the call here too.
  if (head->status < 200 || head->status > 299)
    return std::unexpected("SSE GET: HTTP " + std::to_string(head->status) + " " +
                           std::string(net::reason_phrase(head->status)));

  // Maps the pieces to the reader's three outcomes: an outer nullopt is a passed deadline, an
  // unexpected is a read failure, an inner nullopt is the end of the body. The lambda refers to
  // stream, which must therefore be declared before reader and outlive it.
  SseReader reader([&stream](Clock::time_point deadline) -> std::optional<SseChunk> {
    auto p = stream.next(deadline);
    if (!p) return std::nullopt;
    if (p->kind == Piece::Failed) return SseChunk(std::unexpected(p->text));
    if (p->kind == Piece::End) return SseChunk(std::optional<std::string>{});
    return SseChunk(std::move(p->text));
  });

  std::string post_url;
  while (post_url.empty()) {
    auto ev = parse_sse_stream(reader, endpoint_deadline);
    if (!ev) return std::unexpected(ev.error());
    if (!*ev) return std::unexpected(std::string("SSE endpoint timeout"));
    // The event's name is not checked; its data decides. An absolute URL is taken as it is, a path
    // such as "/messages" is resolved against the stream's URL, and other text is skipped until
    // the deadline.
    const std::string& data = (*ev)->data;
    std::expected<net::Url, std::string> target = net::parse_url(data);
    if (!target) {
      if (data.empty() || data.front() != '/') continue;
      target = net::resolve_url(url, data);
      if (!target) return std::unexpected(target.error());
    }
    // The headers and the token go only where the stream came from.
    if (!net::same_origin(*target, *base)) continue;
    post_url = target->text;
  }

  const json init = {{"id", 1},
                     {"jsonrpc", "2.0"},
                     {"method", "initialize"},
                     {"params",
                      {{"capabilities", json::object()},
                       {"clientInfo", {{"name", "qyx-client"}, {"version", "0.1"}}},
                       {"protocolVersion", "2024-11-05"}}}};
  // A reply that arrives before the POST returns is not lost: it stays queued in the channel until
  // wait_reply reads it. The initialize result itself is dropped; only its failure matters.
  if (auto p = post(post_url, cfg, init); !p) return std::unexpected(p.error());
  if (auto r = wait_reply(reader, 1); !r) return std::unexpected(r.error());
  // A notification has no id and gets no reply, so the request follows at once.
  if (auto p = post(post_url, cfg, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}); !p)
    return std::unexpected(p.error());
  if (auto p = post(post_url, cfg, {{"id", 2}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}); !p)
    return std::unexpected(p.error());
  // Id 2 keeps this wait apart from the initialize reply, and the wait gets a full reply_ms of its
  // own.
  return wait_reply(reader, 2);
}

}  // namespace qyx::client::mcp
