/*
 * Runs the authorization-code sign-in. mcp_oauth_start creates a state and a PKCE verifier, files
 * them in two tables and returns the URL to open. The callback finds the start by its state, the
 * exchange route by server name; each takes its entry out and passes the verifier to
 * exchange_oauth_code, which stores the tokens. The two table mutexes are not held together, but
 * now() takes the clock mutex inside either one, so code holding the clock mutex must not lock a
 * table.
 */
#include "mcp/mcp_oauth_signin.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "common/core/base64.hpp"
#include "common/core/digest.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/net/json_body.hpp"
#include "common/net/query_fields.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_oauth.hpp"
#include "ui_server/local_access.hpp"

namespace qyx::client::mcp {

// Has external scope, as does the next struct, because the field tables and RecordTraits in
// qyx::core must be able to name it.
struct OAuthReq {
  std::string name;
};
struct OAuthExchangeReq {
  std::string name;
  std::string code;
};

}  // namespace qyx::client::mcp

namespace qyx::core {
inline constexpr FieldOps kOAuthReqFields[] = {required<&client::mcp::OAuthReq::name>("name")};
// This specialisation has to be declared before body_of is instantiated for the type; otherwise
// the primary template would be used.
template <>
struct RecordTraits<client::mcp::OAuthReq> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"OAuthReq", kOAuthReqFields};
    return s;
  }
};
inline constexpr FieldOps kOAuthExchangeReqFields[] = {
    required<&client::mcp::OAuthExchangeReq::name>("name"),
    required<&client::mcp::OAuthExchangeReq::code>("code"),
};
template <>
struct RecordTraits<client::mcp::OAuthExchangeReq> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"OAuthExchangeReq", kOAuthExchangeReqFields};
    return s;
  }
};
}  // namespace qyx::core

namespace qyx::client::mcp {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoopbackOnly = "local API: loopback only";
constexpr auto kMaxAge = std::chrono::minutes(10);
constexpr std::size_t kMaxEntries = 64;

struct Verifier {
  std::string verifier;
  Clock::time_point at;
};
struct PendingOAuth {
  std::string server;
  std::string verifier;
  Clock::time_point at;
};

// A sign-in never finished would otherwise stay for the life of the process: entries older
// than ten minutes go, and each table keeps its 64 newest.
template <class Map>
void prune(Map& m, Clock::time_point now) {
  // The caller holds the mutex of this table. An entry exactly ten minutes old is already dropped.
  std::erase_if(m, [&](const auto& kv) { return now - kv.second.at >= kMaxAge; });
  // Each start adds at most one entry, so this normally removes a single one: of 65, the oldest
  // goes.
  while (m.size() > kMaxEntries)
    m.erase(std::ranges::min_element(m, {}, [](const auto& kv) { return kv.second.at; }));
}

// A start is filed in both tables so that either route can finish it. Finishing through one leaves
// the copy in the other until it ages out, is pushed out or is replaced.
struct Tables {
  std::mutex clock_mu;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::mutex verifiers_mu;
  std::map<std::string, Verifier> verifiers;  // server name -> its latest start
  std::mutex pending_mu;
  std::map<std::string, PendingOAuth> pending;  // state -> the start that made it
};

Tables& tables() {
  static Tables t;
  return t;
}

// The clock function runs with clock_mu held, so it must not call now() or set_oauth_signin_clock:
// std::mutex is not recursive and the thread would block itself.
Clock::time_point now() {
  auto& t = tables();
  std::lock_guard lk(t.clock_mu);
  return t.now();
}

std::optional<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes returns 1 only on success. Any other result gives nullopt, so the zero-filled
  // buffer is never used as a secret.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return std::nullopt;
  return out;
}

// The PKCE S256 challenge: base64url (no padding) of the verifier's SHA-256.
std::string pkce_challenge(const std::string& verifier) {
  return core::base64url_encode(core::digest_bytes(core::Digest::Sha256, verifier));
}

std::string not_found(const std::string& name) { return "MCP server " + name + " not found"; }

// Loads the list anew on each call, so a callback sees the settings as they are then, not as they
// were at the start. The first entry with the name wins.
std::optional<ServerCfg> find_server(const std::string& name) {
  for (auto& s : load_mcp_servers())
    if (s.name == name) return std::move(s);
  return std::nullopt;
}

template <class T>
std::expected<T, net::ErrorReply> body_of(const net::Request& req) {
  return net::json_body<T>(req, [](std::string_view t) { return core::read_json_text<T>(t); });
}

// Meant for text between tags, where this file puts it. Quotes stay as they are, so the result
// does not fit an attribute value.
std::string html_escape_lt(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

net::Response page(std::string html) {
  net::Response r;
  r.status = 200;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(html);
  return r;
}

// Goes out with status 200 like the success page, since page() sets that for both.
net::Response error_page(std::string_view message) {
  return page("<h3>OAuth error</h3><p>" + html_escape_lt(message) + "</p>");
}

net::Response mcp_oauth_start(net::Request& req) {
  auto body = body_of<OAuthReq>(req);
  if (!body) return body.error();
  auto cfg = find_server(body->name);
  if (!cfg) return net::Response::text(400, not_found(body->name));
  const std::string auth_url(core::trim_unicode(cfg->oauth_auth_url));
  const std::string client_id(core::trim_unicode(cfg->oauth_client_id));
  const std::string redirect(core::trim_unicode(cfg->oauth_redirect_uri));
  // The values were trimmed first, so a setting of blanks alone counts as missing here.
  if (auth_url.empty() || client_id.empty() || redirect.empty())
    return net::Response::text(400, "OAuth: нужны oauth_auth_url, oauth_client_id, oauth_redirect_uri");
  auto state_bytes = random_bytes(16);
  auto verifier_bytes = random_bytes(32);
  if (!state_bytes || !verifier_bytes) return net::Response::text(500, "OAuth: no random bytes");
  std::string state = "qyx-";
  static constexpr char kHex[] = "0123456789abcdef";
  // The byte must be unsigned: a negative char would index outside kHex. 0xa7 becomes "a7", so 16
  // bytes give 32 digits and a state of 36 characters with its prefix.
  for (unsigned char c : *state_bytes) {
    state += kHex[c >> 4];
    state += kHex[c & 15];
  }
  // 32 bytes encode to 43 characters, 47 with the prefix, which is inside the 43 to 128 that PKCE
  // allows. The prefix is part of the verifier, so the challenge must be computed over it too.
  const std::string verifier = "qyx-" + core::base64url_encode(*verifier_bytes);
  const std::string challenge = pkce_challenge(verifier);
  const auto at = now();
  auto& t = tables();
  {
    std::lock_guard lk(t.verifiers_mu);
    // A second start for the same server replaces the verifier, so the exchange route only works
    // with a code from the latest start. The pending table keeps both, as each has its own state.
    t.verifiers.insert_or_assign(body->name, Verifier{verifier, at});
    prune(t.verifiers, at);
  }
  {
    std::lock_guard lk(t.pending_mu);
    t.pending.insert_or_assign(state, PendingOAuth{body->name, verifier, at});
    prune(t.pending, at);
  }
  // An authorization URL that already has a query is extended with "&": ".../auth?a=1" continues
  // as "&response_type=code".
  std::string url = auth_url + (core::contains(auth_url, "?") ? "&" : "?") + "response_type=code&client_id=" +
                    net::percent_encode(client_id) + "&redirect_uri=" + net::percent_encode(redirect) +
                    "&state=" + net::percent_encode(state) + "&code_challenge=" + net::percent_encode(challenge) +
                    "&code_challenge_method=S256";
  const std::string_view scope = core::trim_unicode(cfg->oauth_scope);
  if (!scope.empty()) url += "&scope=" + net::percent_encode(scope);
  // The reply carries the challenge but not the verifier, which stays in this process until the
  // code is exchanged.
  return net::Response::json(
      200, json{{"code_challenge", challenge}, {"server", body->name}, {"state", state}, {"url", url}});
}

net::Response mcp_oauth_callback(net::Request& req) {
  auto q = net::query_fields(req, {{"code"}, {"state"}});
  if (!q) return q.error();
  const auto code_it = q->find("code");
  const auto state_it = q->find("state");
  const std::string code = code_it == q->end() ? "" : code_it->second;
  const std::string state = state_it == q->end() ? "" : state_it->second;
  if (code.empty() || state.empty()) return page("<h3>OAuth error</h3><p>code/state отсутствуют</p>");
  // The entry is removed under the lock and before the exchange, so a state works once, even if
  // the exchange then fails. The network call runs after the lock is released and does not hold up
  // other sign-ins.
  std::optional<PendingOAuth> pending;
  {
    auto& t = tables();
    std::lock_guard lk(t.pending_mu);
    // Pruning before the lookup makes an expired state look the same as an unknown one.
    prune(t.pending, now());
    if (auto it = t.pending.find(state); it != t.pending.end()) {
      pending = std::move(it->second);
      t.pending.erase(it);
    }
  }
  if (!pending) return error_page("OAuth: неизвестный state");
  // The server may have been deleted or renamed while the user was signing in.
  auto cfg = find_server(pending->server);
  if (!cfg) return error_page(not_found(pending->server));
  auto r = exchange_oauth_code(*cfg, code, pending->verifier);
  if (!r) return error_page(r.error());
  const auto server = r->find("server");
  const std::string name = server != r->end() && server->is_string() ? server->get<std::string>() : "";
  return page("<h3>OAuth OK</h3><p>" + html_escape_lt(name) + "</p><p>Можно закрыть это окно.</p>");
}

// Finds the verifier by server name, since the caller brings a code but no state.
net::Response mcp_oauth_exchange(net::Request& req) {
  auto body = body_of<OAuthExchangeReq>(req);
  if (!body) return body.error();
  auto cfg = find_server(body->name);
  if (!cfg) return net::Response::text(400, not_found(body->name));
  // Stays empty when no recent start is on file; the exchange is still tried, without a
  // code_verifier.
  std::optional<std::string> verifier;
  {
    auto& t = tables();
    std::lock_guard lk(t.verifiers_mu);
    prune(t.verifiers, now());
    if (auto it = t.verifiers.find(body->name); it != t.verifiers.end()) {
      verifier = std::move(it->second.verifier);
      t.verifiers.erase(it);
    }
  }
  auto r = exchange_oauth_code(*cfg, body->code, verifier);
  if (!r) return net::Response::text(400, r.error());
  return net::Response::json(200, *r);
}

}  // namespace

void set_oauth_signin_clock(std::function<Clock::time_point()> fn) {
  auto& t = tables();
  std::lock_guard lk(t.clock_mu);
  // An empty function restores the real clock.
  t.now = fn ? std::move(fn) : [] { return Clock::now(); };
}

void mount_mcp_oauth_routes(net::Router& router, std::uint16_t ui_port) {
  router.post("/api/local/mcp/oauth/start", ui_server::local_only(ui_port, kLoopbackOnly, mcp_oauth_start));
  router.post("/api/local/mcp/oauth/exchange", ui_server::local_only(ui_port, kLoopbackOnly, mcp_oauth_exchange));
  // The authorization server sends the user's browser here, from wherever it runs.
  router.get("/oauth/callback", mcp_oauth_callback);
}

}  // namespace qyx::client::mcp
