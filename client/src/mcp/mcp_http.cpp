/*
 * Sends JSON-RPC requests to an MCP server over HTTP and picks the matching reply out of the
 * answer. mcp_http_initialize calls mcp_http_request for the handshake and hands the session id to
 * the caller, who passes it to later requests. Each request goes through send_guarded, which
 * follows redirects hop by hop and feeds the final body to a BodyRead. That object either scans an
 * event stream line by line or collects the body for a search afterwards, and match_reply decides
 * in both cases. The only state kept between calls is the set of URLs already warned about.
 */
#include "mcp/mcp_http.hpp"

#include <mutex>
#include <set>

#include "app/client_log.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "common/net/url.hpp"
#include "mcp/mcp_oauth.hpp"

namespace qyx::client::mcp {

namespace {

using json = nlohmann::json;

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// A value with control or non-ASCII bytes counts as absent, so a session id taken from an answer
// can be put into a later request header as it is. Tab is the one control character let through.
std::optional<std::string> header_text(const net::Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return std::string(*v);
}

// The reply candidates of a body: its data lines when it is an event stream, else the body.
std::vector<std::string> candidates_of(const std::string& body, const std::string& content_type) {
  if (!core::contains(content_type, "text/event-stream") && !core::contains(body, "data:")) return {body};
  std::vector<std::string> out;
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // For a last line without a newline, nl is npos and substr takes all that is left; the next
    // statement then empties rest and ends the loop.
    std::string_view line = core::trim_unicode(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with("data:")) continue;
    std::string_view data = core::trim_unicode(line.substr(5));
    if (!data.empty() && data != "[DONE]") out.emplace_back(data);
  }
  return out;
}

}  // namespace

void warn_if_plain_http(const std::string& server, const std::string& url) {
  auto u = net::parse_url(url);
  if (!u || u->scheme != "http") return;
  const std::string& h = u->host;
  if (h == "localhost" || h == "[::1]" || h == "::1" || h.starts_with("127.")) return;
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    // The lock covers only the set, not the log write. Since the set is keyed by URL, two servers
    // sharing one URL give a single line, with the name of whichever came first.
    std::lock_guard lock(mu);
    if (!warned.insert(u->text).second) return;
  }
  app::write_client_log("WARN", "MCP server " + server + ": " + u->scheme + "://" + h + " is plain http; headers and tokens travel unencrypted");
}

namespace {

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The connect time-out, and what is left until the deadline; a deadline already past still
// gives the transfer a moment, so it fails as a time-out rather than not at all.
void limit_request(net::HttpRequest& req, std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono;
  req.timeouts.connect = duration_cast<milliseconds>(kMcpConnectTimeout);
  if (!deadline) return;
  // Called again for every hop, so redirects share one budget instead of each getting a new one.
  // With 3 s left, total is 3000 ms and connect drops from 10000 to 3000 ms; with 30 s left,
  // connect stays at 10000.
  const auto left = std::max(duration_cast<milliseconds>(*deadline - steady_clock::now()), milliseconds(1));
  req.timeouts.total = left;
  req.timeouts.connect = std::min(*req.timeouts.connect, left);
}

}  // namespace

std::expected<net::HttpResponse, net::HttpError> send_guarded(net::HttpRequest req, std::size_t public_headers,
                                                              bool private_body,
                                                              std::optional<std::chrono::steady_clock::time_point> deadline,
                                                              const BodySinks* on_body) {
  net::ClientOptions opts;
  // The client must not follow redirects itself, or a hop would go out before the origin check
  // below has looked at it.
  opts.follow_redirects = false;
  const net::HttpClient client(opts);
  auto origin = net::parse_url(req.url);
  for (int hops = 0;; ++hops) {
    limit_request(req, deadline);
    std::expected<net::HttpResponse, net::HttpError> r;
    if (on_body) {
      // A redirect's own body is not wanted; the final answer's goes to the caller.
      bool skip = false;
      r = client.send_streamed(
          req,
          [&](const net::HttpResponse& head) {
            // A redirect status without a Location is a final answer, here as in the test after
            // the send, so its body is delivered. The caller's on_head is not called for a
            // followed redirect.
            skip = is_redirect(head.status) && head.headers.get("Location");
            return skip || !on_body->on_head || on_body->on_head(head);
          },
          [&](std::string_view chunk) { return !skip && on_body->on_chunk(chunk); });
    } else {
      r = client.send(req);
    }
    if (!r) return r;
    auto location = r->headers.get("Location");
    if (!is_redirect(r->status) || !location) return r;
    // hops is 0 for the first request, so ten redirects are followed and the eleventh answer fails
    // if it is a redirect too.
    if (hops == 10) return std::unexpected(net::HttpError{net::HttpError::Kind::Transport, "Maximum (10) redirects followed"});
    // Location may be relative; it is resolved against the URL of the current hop, which the end
    // of the loop updates.
    auto next = net::resolve_url(req.url, *location);
    if (!next) return std::unexpected(net::HttpError{net::HttpError::Kind::InvalidRequest, next.error()});
    if (!origin || !net::same_origin(*origin, *next)) {
      if (private_body) return r;
      net::Headers kept;
      std::size_t i = 0;
      for (const auto& [k, v] : req.headers)
        if (i++ < public_headers) kept.add(k, v);
      req.headers = std::move(kept);
      public_headers = req.headers.size();
      // With no origin left to compare, each later redirect takes this branch too, even one
      // leading back to the first host.
      origin = std::unexpected(std::string("left the first origin"));
    }
    if (r->status != 307 && r->status != 308 && req.method == "POST") {
      req.method = "GET";
      req.body.clear();
      req.headers.remove("Content-Type");
      public_headers = std::min(public_headers, req.headers.size());
    }
    req.url = next->text;
  }
}

std::optional<std::expected<json, std::string>> match_reply(const std::string& candidate, std::uint64_t id) {
  auto v = core::parse_json(candidate);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("id");
  // Notifications, which have no id, and ids sent as strings are passed over, so the caller goes
  // on to the next candidate.
  if (it == v->end() || !it->is_number_unsigned() || it->get<std::uint64_t>() != id) return std::nullopt;
  if (auto err = v->find("error"); err != v->end()) return std::unexpected("mcp error: " + err->dump());
  auto res = v->find("result");
  return res == v->end() ? json(nullptr) : *res;
}

namespace {

// What came of one POST's body: read whole, or, for an event stream, line by line until the
// reply to `id` turned up.
struct BodyRead {
  explicit BodyRead(std::uint64_t id) : id(id) {}
  std::uint64_t id;
  bool head_seen = false;
  bool streaming = false;
  bool too_large = false;
  std::string content_type;
  std::string body;
  net::LineSplitter lines;
  std::optional<std::expected<json, std::string>> reply;

  // Returns false to stop the reading once a reply is held, an error reply included, because the
  // test is on the optional and not on what it holds.
  bool line(std::string_view raw) {
    std::string_view l = core::trim_unicode(raw);
    if (!l.starts_with("data:")) return true;
    std::string_view data = core::trim_unicode(l.substr(5));
    if (data.empty() || data == "[DONE]") return true;
    reply = match_reply(core::utf8_lossy(data), id);
    return !reply;
  }
  bool head(const net::HttpResponse& h) {
    head_seen = true;
    content_type = header_text(h.headers, "Content-Type").value_or("");
    // A failed answer is collected whole even when labelled as an event stream, because its text
    // goes into the error message.
    streaming = h.success() && core::contains(content_type, "text/event-stream");
    return true;
  }
  bool chunk(std::string_view c) {
    if (streaming) return lines.feed(c, [this](std::string_view l) { return line(l); });
    // Tested before appending, so body never grows past the limit; a body of exactly the limit is
    // accepted.
    if (body.size() + c.size() > net::kDefaultBodyLimit) {
      too_large = true;
      return false;
    }
    body.append(c);
    return true;
  }
};

}  // namespace

std::expected<HttpReply, std::string> mcp_http_request(const ServerCfg& cfg, std::uint64_t id, const std::string& method,
                                                       const json& params, const std::optional<std::string>& session_id,
                                                       HttpLimit* limit) {
  const std::string url(core::trim_unicode(cfg.url));
  const auto deadline = limit ? limit->deadline : std::nullopt;
  warn_if_plain_http(cfg.name, url);
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.add("Content-Type", "application/json");
  req.headers.add("Accept", "application/json, text/event-stream");
  if (session_id) req.headers.add("Mcp-Session-Id", *session_id);
  // The count is taken before the configured headers and the bearer are added: 2, or 3 with a
  // session id. A header that carries a credential belongs below this line.
  const std::size_t public_headers = req.headers.size();
  for (const auto& [k, v] : cfg.headers) req.headers.add(k, v);
  attach_oauth_bearer(req, cfg, deadline);
  req.body = json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump();
  BodyRead read(id);
  const BodySinks sinks{[&](const net::HttpResponse& h) { return read.head(h); },
                        [&](std::string_view c) { return read.chunk(c); }};
  auto r = send_guarded(std::move(req), public_headers, false, deadline, &sinks);
  if (!r) {
    // A time-out may also be the connect limit, so the clock decides. With a deadline 30 s away, a
    // connect failure at 10 s leaves reached false; with one 5 s away, connect is cut to 5 s and
    // the failure counts as the deadline.
    if (limit && deadline && r.error().kind == net::HttpError::Kind::Timeout &&
        std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= *deadline)
      limit->reached = true;
    if (read.head_seen) return std::unexpected("MCP HTTP body: " + r.error().text);
    return std::unexpected("MCP HTTP " + url + ": " + r.error().text);
  }
  if (read.too_large)
    return std::unexpected("MCP HTTP body: larger than " + std::to_string(net::kDefaultBodyLimit) + " bytes");
  if (read.lines.overflowed()) return std::unexpected("MCP HTTP body: a line longer than " + std::to_string(net::kDefaultLineLimit) + " bytes");
  const auto sid = header_text(r->headers, "Mcp-Session-Id");
  // Hands over a last line that had no newline. Skipped once a reply is held, since line() would
  // overwrite it.
  if (read.streaming && !read.reply) (void)read.lines.finish([&](std::string_view l) { return read.line(l); });
  if (read.reply) {
    if (!*read.reply) return std::unexpected(read.reply->error());
    return HttpReply{std::move(**read.reply), sid};
  }
  if (read.streaming) return std::unexpected("MCP HTTP " + url + ": нет JSON-RPC ответа");
  // Bodies are taken as UTF-8; what is not becomes U+FFFD.
  const std::string body = core::utf8_lossy(read.body);
  // Comes before the search for a reply, so a JSON-RPC error inside a failed HTTP answer is
  // reported with its status and body text, not as "mcp error".
  if (!r->success())
    return std::unexpected("MCP HTTP " + url + ": HTTP " + std::to_string(r->status) + " " +
                           std::string(net::reason_phrase(r->status)) + ": " + std::string(core::utf8_prefix(body, 500)));
  for (const auto& c : candidates_of(body, read.content_type)) {
    if (auto m = match_reply(c, id)) {
      if (!*m) return std::unexpected(m->error());
      return HttpReply{std::move(**m), sid};
    }
  }
  return std::unexpected("MCP HTTP " + url + ": нет JSON-RPC ответа");
}

std::expected<std::optional<std::string>, std::string> mcp_http_initialize(const ServerCfg& cfg, HttpLimit* limit) {
  const json params = {{"capabilities", json::object()},
                       {"clientInfo", {{"name", "qyx-client"}, {"version", "0.1"}}},
                       {"protocolVersion", "2025-03-26"}};
  auto init = mcp_http_request(cfg, 1, "initialize", params, std::nullopt, limit);
  if (!init) return std::unexpected(init.error());
  // The notification runs against the same deadline as initialize, not a new one. If it times out,
  // limit->reached stays unset and the handshake still succeeds.
  const auto deadline = limit ? limit->deadline : std::nullopt;
  net::HttpRequest note;
  note.method = "POST";
  note.url = std::string(core::trim_unicode(cfg.url));
  note.headers.add("Content-Type", "application/json");
  if (init->session_id) note.headers.add("Mcp-Session-Id", *init->session_id);
  const std::size_t public_headers = note.headers.size();
  attach_oauth_bearer(note, cfg, deadline);
  // Without an id this is a notification, so no reply is looked for.
  note.body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  (void)send_guarded(std::move(note), public_headers, false, deadline);
  return init->session_id;
}

}  // namespace qyx::client::mcp
