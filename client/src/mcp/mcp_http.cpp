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
    std::lock_guard lock(mu);
    if (!warned.insert(u->text).second) return;
  }
  app::write_client_log("WARN", "MCP server " + server + ": " + u->scheme + "://" + h + " is plain http; headers and tokens travel unencrypted");
}

std::expected<net::HttpResponse, net::HttpError> send_guarded(net::HttpRequest req, std::size_t public_headers,
                                                              bool private_body) {
  net::ClientOptions opts;
  opts.follow_redirects = false;
  const net::HttpClient client(opts);
  auto origin = net::parse_url(req.url);
  for (int hops = 0;; ++hops) {
    auto r = client.send(req);
    if (!r) return r;
    const bool redirect = r->status == 301 || r->status == 302 || r->status == 303 || r->status == 307 || r->status == 308;
    auto location = r->headers.get("Location");
    if (!redirect || !location) return r;
    if (hops == 10) return std::unexpected(net::HttpError{net::HttpError::Kind::Transport, "Maximum (10) redirects followed"});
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
  if (it == v->end() || !it->is_number_unsigned() || it->get<std::uint64_t>() != id) return std::nullopt;
  if (auto err = v->find("error"); err != v->end()) return std::unexpected("mcp error: " + err->dump());
  auto res = v->find("result");
  return res == v->end() ? json(nullptr) : *res;
}

std::expected<HttpReply, std::string> mcp_http_request(const ServerCfg& cfg, std::uint64_t id, const std::string& method,
                                                       const json& params, const std::optional<std::string>& session_id) {
  const std::string url(core::trim_unicode(cfg.url));
  warn_if_plain_http(cfg.name, url);
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.add("Content-Type", "application/json");
  req.headers.add("Accept", "application/json, text/event-stream");
  if (session_id) req.headers.add("Mcp-Session-Id", *session_id);
  const std::size_t public_headers = req.headers.size();
  for (const auto& [k, v] : cfg.headers) req.headers.add(k, v);
  attach_oauth_bearer(req, cfg);
  req.body = json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump();
  auto r = send_guarded(std::move(req), public_headers);
  if (!r) return std::unexpected("MCP HTTP " + url + ": " + r.error().text);
  const auto sid = header_text(r->headers, "Mcp-Session-Id");
  const std::string content_type = header_text(r->headers, "Content-Type").value_or("");
  // Bodies are taken as UTF-8; what is not becomes U+FFFD.
  const std::string body = core::utf8_lossy(r->body);
  if (!r->success())
    return std::unexpected("MCP HTTP " + url + ": HTTP " + std::to_string(r->status) + " " +
                           std::string(net::reason_phrase(r->status)) + ": " + std::string(core::utf8_prefix(body, 500)));
  for (const auto& c : candidates_of(body, content_type)) {
    if (auto m = match_reply(c, id)) {
      if (!*m) return std::unexpected(m->error());
      return HttpReply{std::move(**m), sid};
    }
  }
  return std::unexpected("MCP HTTP " + url + ": нет JSON-RPC ответа");
}

std::expected<std::optional<std::string>, std::string> mcp_http_initialize(const ServerCfg& cfg) {
  const json params = {{"capabilities", json::object()},
                       {"clientInfo", {{"name", "qyx-client"}, {"version", "0.1"}}},
                       {"protocolVersion", "2025-03-26"}};
  auto init = mcp_http_request(cfg, 1, "initialize", params, std::nullopt);
  if (!init) return std::unexpected(init.error());
  net::HttpRequest note;
  note.method = "POST";
  note.url = std::string(core::trim_unicode(cfg.url));
  note.headers.add("Content-Type", "application/json");
  if (init->session_id) note.headers.add("Mcp-Session-Id", *init->session_id);
  const std::size_t public_headers = note.headers.size();
  attach_oauth_bearer(note, cfg);
  note.body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  (void)send_guarded(std::move(note), public_headers);
  return init->session_id;
}

}  // namespace qyx::client::mcp
