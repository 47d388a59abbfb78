/*
 * Supplies the bearer token for requests to MCP servers that use OAuth. attach_oauth_bearer goes
 * through obtain_token, which tries a cached access token, then a stored refresh token, then the
 * client-credentials grant. exchange_oauth_code fills the same maps from an authorization code, so
 * a finished sign-in serves later requests with the same cache_key. Each map has its own mutex,
 * held for a lookup or a store but not across a network call, so two threads may fetch a token at
 * once and the later store wins.
 */
#include "mcp/mcp_oauth.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_server.hpp"
#include "mcp/mcp_http.hpp"

namespace qyx::client::mcp {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

struct AccessToken {
  std::string token;
  // First moment the token is no longer used. It is on the steady clock, so setting the system
  // time does not shift it.
  Clock::time_point until;
};

struct AccessMap {
  std::mutex mu;
  std::map<std::string, AccessToken> tokens;
};
struct RefreshMap {
  std::mutex mu;
  std::map<std::string, std::string> tokens;
};

AccessMap& access_tokens() {
  static AccessMap m;
  return m;
}
RefreshMap& refresh_tokens() {
  static RefreshMap m;
  return m;
}

// Blanks alone count as not set.
bool is_set(const std::string& s) { return !core::trim_unicode(s).empty(); }

// The server name and the secret are not part of the key: two entries with the same three values
// share tokens, and changing one of the three makes the old tokens unreachable.
std::string cache_key(const ServerCfg& c) {
  return c.oauth_token_url + "|" + c.oauth_client_id + "|" + c.oauth_scope;
}

using Form = std::vector<std::pair<std::string, std::string>>;

std::expected<net::HttpResponse, net::HttpError> post_form(const ServerCfg& c, const Form& form,
                                                           std::optional<Clock::time_point> deadline = std::nullopt) {
  std::string body;
  for (const auto& [k, v] : form) {
    if (!body.empty()) body += '&';
    // Names and values are both encoded, so a secret such as "a&b" travels as "a%26b" and cannot
    // split the form.
    body += net::percent_encode(k) + "=" + net::percent_encode(v);
  }
  net::HttpRequest req;
  req.method = "POST";
  // is_set accepts a URL with blanks around it, so they are trimmed off here.
  req.url = std::string(core::trim_unicode(c.oauth_token_url));
  req.headers.add("Content-Type", "application/x-www-form-urlencoded");
  req.headers.add("Accept", "application/json");
  req.body = std::move(body);
  // The form holds the secret: it goes to no other origin.
  return send_guarded(std::move(req), 0, true, deadline);
}

// The token reply as an object, when the answer was 2xx JSON with a string access_token.
std::optional<json> token_reply(const std::expected<net::HttpResponse, net::HttpError>& r) {
  // A transport error, a non-2xx status and an unusable body all give nullopt, which lets
  // obtain_token move on to its next grant.
  if (!r || !r->success()) return std::nullopt;
  auto v = core::parse_json(r->body);
  if (!v || !v->is_object() || !v->contains("access_token") || !(*v)["access_token"].is_string()) return std::nullopt;
  return std::move(*v);
}

// A missing, negative, fractional or string value gives 3600, so "120" in quotes is read as an
// hour.
std::int64_t expires_in_of(const json& v) {
  auto it = v.find("expires_in");
  if (it != v.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1ull << 40));
  return 3600;
}

// Refresh and code grants: expires_in minus a minute, never before now.
Clock::time_point until_of(std::int64_t expires_in) {
  // An expires_in of 3600 gives 3540 seconds of use; one of 30 gives zero, and obtain_token then
  // treats the token as already expired.
  return Clock::now() + std::chrono::seconds(std::max<std::int64_t>(expires_in - 60, 0));
}

void store_access(const std::string& key, std::string token, Clock::time_point until) {
  auto& m = access_tokens();
  std::lock_guard lock(m.mu);
  m.tokens.insert_or_assign(key, AccessToken{std::move(token), until});
}

// A reply without a refresh token leaves the stored one in place, since OAuth lets a server omit
// it when the old one stays valid.
void store_refresh_if_any(const std::string& key, const json& reply) {
  auto it = reply.find("refresh_token");
  if (it == reply.end() || !it->is_string()) return;
  auto& m = refresh_tokens();
  std::lock_guard lock(m.mu);
  m.tokens.insert_or_assign(key, it->get<std::string>());
}

std::optional<std::string> obtain_token(const ServerCfg& c, const std::string& key,
                                        std::optional<Clock::time_point> deadline) {
  {
    auto& m = access_tokens();
    std::lock_guard lock(m.mu);
    if (auto it = m.tokens.find(key); it != m.tokens.end() && Clock::now() < it->second.until) return it->second.token;
  }
  // Copied out so that the mutex is free before the network call.
  std::optional<std::string> refresh;
  {
    auto& m = refresh_tokens();
    std::lock_guard lock(m.mu);
    if (auto it = m.tokens.find(key); it != m.tokens.end()) refresh = it->second;
  }
  // If the refresh fails, control falls through to client credentials. The refresh token stays
  // stored and is tried again next time.
  if (refresh) {
    Form form{{"grant_type", "refresh_token"}, {"refresh_token", *refresh}, {"client_id", c.oauth_client_id}};
    if (is_set(c.oauth_client_secret)) form.emplace_back("client_secret", c.oauth_client_secret);
    if (auto reply = token_reply(post_form(c, form, deadline))) {
      std::string token = (*reply)["access_token"].get<std::string>();
      store_access(key, token, until_of(expires_in_of(*reply)));
      store_refresh_if_any(key, *reply);
      return token;
    }
  }
  Form form{{"grant_type", "client_credentials"},
            {"client_id", c.oauth_client_id},
            {"client_secret", c.oauth_client_secret}};
  if (is_set(c.oauth_scope)) form.emplace_back("scope", c.oauth_scope);
  if (auto reply = token_reply(post_form(c, form, deadline))) {
    std::string token = (*reply)["access_token"].get<std::string>();
    // This grant uses a fixed 55 minutes and does not read expires_in from the reply.
    store_access(key, token, Clock::now() + std::chrono::seconds(3300));
    return token;
  }
  // A failure is not remembered, so the next request tries again from the top.
  return std::nullopt;
}

}  // namespace

// The deadline is a point in time, so a refresh and a following client-credentials request share
// it rather than getting one each.
void attach_oauth_bearer(net::HttpRequest& req, const ServerCfg& cfg, std::optional<Clock::time_point> deadline) {
  if (!is_set(cfg.oauth_token_url)) return;
  if (auto token = obtain_token(cfg, cache_key(cfg), deadline)) req.headers.add("Authorization", "Bearer " + *token);
}

// Unlike obtain_token, this keeps the reason for each failure, because the text is shown to the
// person signing in.
std::expected<json, std::string> exchange_oauth_code(const ServerCfg& c, const std::string& code,
                                                     const std::optional<std::string>& verifier) {
  if (!is_set(c.oauth_token_url) || !is_set(c.oauth_client_id))
    return std::unexpected(std::string("OAuth: нужны oauth_token_url и oauth_client_id"));
  Form form{{"grant_type", "authorization_code"},
            {"code", code},
            {"client_id", c.oauth_client_id},
            {"redirect_uri", c.oauth_redirect_uri}};
  if (is_set(c.oauth_client_secret)) form.emplace_back("client_secret", c.oauth_client_secret);
  // A code requested without a PKCE challenge has no verifier to send.
  if (verifier) form.emplace_back("code_verifier", *verifier);
  auto r = post_form(c, form);
  if (!r) return std::unexpected(r.error().text);
  if (!r->success())
    return std::unexpected("OAuth token HTTP " + std::to_string(r->status) + " " + std::string(net::reason_phrase(r->status)));
  auto parsed = core::parse_json(r->body);
  if (!parsed) return std::unexpected(parsed.error().text);
  const json& v = *parsed;
  if (!v.is_object() || !v.contains("access_token") || !v["access_token"].is_string())
    return std::unexpected(std::string("OAuth: no access_token"));
  const std::string key = cache_key(c);
  // The caller is told the full lifetime while the cache stops a minute earlier: 3600 reported,
  // 3540 used.
  const std::int64_t expires_in = expires_in_of(v);
  store_access(key, v["access_token"].get<std::string>(), until_of(expires_in));
  // The result says only whether a refresh token came, not what it is.
  const bool has_refresh = v.contains("refresh_token") && v["refresh_token"].is_string();
  store_refresh_if_any(key, v);
  return json{{"expires_in", expires_in}, {"ok", true}, {"refresh_token", has_refresh}, {"server", c.name}};
}

}  // namespace qyx::client::mcp
