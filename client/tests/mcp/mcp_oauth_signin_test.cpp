// The OAuth sign-in routes against a scripted token endpoint on loopback.
#include "mcp/mcp_oauth_signin.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "mcp/mcp_config.hpp"
#include "mcp/mcp_local_api.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/mcp_http_peer.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using namespace qyx::client::mcp;
using nlohmann::json;
using qyx::testing::peer_reply;
using qyx::testing::ScopedEnvs;
using qyx::testing::TempDir;
using Clock = std::chrono::steady_clock;
namespace net = qyx::net;

constexpr const char* kRedirect = "http://127.0.0.1:47800/oauth/callback";

// The routes are called in process through router.handle, so a request's peer address is whatever
// the helper writes into it. Members are destroyed in reverse order: the router goes first, the
// temporary folder last.
struct SignIn {
  TempDir tmp;
  ScopedEnvs env;
  net::Router router;
  explicit SignIn(const std::vector<ServerCfg>& servers) {
    env.set("QYX_CLIENT_DATA_DIR", (tmp / "data").string());
    EXPECT_TRUE(save_mcp_servers(servers).has_value());
    mount_mcp_local_api(router, 47800);
  }
  // Runs also when an ASSERT leaves a test early, so a clock set by one test does not stay in
  // force for the next.
  ~SignIn() { set_oauth_signin_clock(nullptr); }
  net::Response post(const std::string& path, const json& body, const std::string& peer = "127.0.0.1") const {
    auto req = net::make_request("POST", path, body.dump());
    req.headers.add("Content-Type", "application/json");
    req.peer = net::PeerAddr{peer, 50000};
    return router.handle(std::move(req));
  }
  // The default peer is not a loopback address, so the tests also show that the callback takes
  // requests from elsewhere; the start route refuses such a peer with 403.
  net::Response callback(const std::string& query, const std::string& peer = "10.0.0.7") const {
    auto req = net::make_request("GET", "/oauth/callback" + query);
    req.peer = net::PeerAddr{peer, 50000};
    return router.handle(std::move(req));
  }
  // Parses the body without looking at the status. A refusal comes as plain text and makes
  // json::parse throw, so this is for names whose start must succeed.
  json start(const std::string& name) const { return json::parse(post("/api/local/mcp/oauth/start", {{"name", name}}).body); }
};

// The values need work before they fit in a URL: the authorization address already has a query,
// and the client id and the scope hold spaces. A test that trades no code can leave token_url
// empty.
ServerCfg oauth_server(const std::string& name, const std::string& token_url = "") {
  ServerCfg c;
  c.name = name;
  c.url = "http://127.0.0.1:1/mcp";
  c.oauth_auth_url = "https://a/auth?x=1";
  c.oauth_client_id = "a b";
  c.oauth_redirect_uri = kRedirect;
  c.oauth_scope = "read write";
  c.oauth_token_url = token_url;
  return c;
}

// The S256 challenge of a verifier as openssl computes it.
std::string openssl_challenge(const std::string& verifier) {
  // The verifier goes between single quotes as it is, so it must not hold a quote itself. The tr
  // calls turn base64 into its URL form and drop the padding, as the challenge has neither '+',
  // '/' nor '='.
  return qyx::testing::command_output("printf %s '" + verifier +
                                      "' | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '='");
}

// The form fields the token endpoint received in its latest request.
std::map<std::string, std::string> last_form(const qyx::testing::McpHttpPeer& p) {
  std::map<std::string, std::string> out;
  auto reqs = p.requests_to("/token");
  if (reqs.empty()) return out;
  std::string body = reqs.back()["body"];
  std::size_t at = 0;
  while (at <= body.size()) {
    auto amp = body.find('&', at);
    std::string kv = body.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    auto eq = kv.find('=');
    // A part without '=' becomes a key with an empty value: "a=1&b" gives a="1" and b="". A
    // repeated key keeps its last value.
    out[net::percent_decode(kv.substr(0, eq), true)] = eq == std::string::npos ? "" : net::percent_decode(kv.substr(eq + 1), true);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

TEST(McpOAuthSignIn, StartBuildsTheAuthorizationUrl) {
  ServerCfg plain = oauth_server("plain");
  plain.oauth_auth_url = "  https://a/auth  ";
  plain.oauth_scope = "   ";
  ServerCfg no_id = oauth_server("no-id");
  no_id.oauth_client_id = " ";
  SignIn s({oauth_server("s"), plain, no_id});

  auto r = s.post("/api/local/mcp/oauth/start", {{"name", "s"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json a = json::parse(r.body);
  EXPECT_EQ(a.size(), 4u) << a.dump();  // the verifier is never sent
  const std::string state = a["state"], challenge = a["code_challenge"];
  EXPECT_TRUE(std::regex_match(state, std::regex("qyx-[0-9a-f]{32}"))) << state;
  // A SHA-256 digest has 256 bits, which at 6 bits a character takes 43 characters without
  // padding.
  EXPECT_TRUE(std::regex_match(challenge, std::regex("[A-Za-z0-9_-]{43}"))) << challenge;
  EXPECT_EQ(a["server"], "s");
  // The configured address ends in ?x=1, so the parameters go on with '&'. A space is written %20,
  // both in the client id and in the scope.
  EXPECT_EQ(a["url"], "https://a/auth?x=1&response_type=code&client_id=a%20b&redirect_uri=http%3A%2F%2F127.0.0.1%3A47800%2F"
                      "oauth%2Fcallback&state=" + state + "&code_challenge=" + challenge +
                      "&code_challenge_method=S256&scope=read%20write");
  EXPECT_NE(s.start("s")["state"], state);

  const std::string url = s.start("plain")["url"];
  // Without a query of its own the address gets '?'. The URL then ends at the method, as the blank
  // scope adds no parameter.
  EXPECT_TRUE(url.starts_with("https://a/auth?response_type=code&client_id=")) << url;
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256")) << url;

  struct Row {
    std::string name;
    int status;
    std::string text;
  } rows[] = {{"no-id", 400, "OAuth: нужны oauth_auth_url, oauth_client_id, oauth_redirect_uri"},
              {"x", 400, "MCP server x not found"}};
  for (const auto& row : rows) {
    auto res = s.post("/api/local/mcp/oauth/start", {{"name", row.name}});
    EXPECT_EQ(res.status, row.status) << row.name;
    EXPECT_EQ(res.body, row.text) << row.name;
  }
  EXPECT_EQ(s.post("/api/local/mcp/oauth/start", {{"name", "s"}}, "192.168.1.20").status, 403);
  EXPECT_EQ(s.post("/api/local/mcp/oauth/start", json::object()).status, 422);
}

TEST(McpOAuthSignIn, TheCallbackTradesTheCodeWithItsOwnVerifierOnce) {
  qyx::testing::McpHttpPeer token;
  // This one reply has to serve the callback and both exchanges below. It holds no refresh token,
  // which the exchange reports as refresh_token false.
  token.script({{"replies", {{"POST /token", {peer_reply(200, R"({"access_token":"t1","expires_in":3600})")}}}}});
  SignIn s({oauth_server("<b>", token.url("/token"))});

  auto page = s.callback("?code=c1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<h3>OAuth error</h3><p>code/state отсутствуют</p>");

  const json first = s.start("<b>");
  // Two sign-ins of one server are pending at once. The callback uses the first one's state, so
  // taking the latest verifier would fail the challenge check below.
  const json second = s.start("<b>");
  // Either start completes with its own verifier; the callback comes from any peer.
  const std::string url = "?code=c1&state=" + first["state"].get<std::string>();
  page = s.callback(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<h3>OAuth OK</h3><p>&lt;b></p><p>Можно закрыть это окно.</p>");
  auto form = last_form(token);
  EXPECT_EQ(form["code"], "c1");
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_TRUE(std::regex_match(form["code_verifier"], std::regex("qyx-[A-Za-z0-9_-]{43}"))) << form["code_verifier"];
  EXPECT_EQ(openssl_challenge(form["code_verifier"]), first["code_challenge"]) << form["code_verifier"];
  // The state was used up by the first callback, so the same address does not trade a code twice.
  EXPECT_EQ(s.callback(url).body, "<h3>OAuth error</h3><p>OAuth: неизвестный state</p>");

  // The exchange route takes the latest start's verifier, then none.
  auto ex = s.post("/api/local/mcp/oauth/exchange", {{"name", "<b>"}, {"code", "c2"}});
  EXPECT_EQ(ex.status, 200) << ex.body;
  EXPECT_EQ(json::parse(ex.body), json::parse(R"({"expires_in":3600,"ok":true,"refresh_token":false,"server":"<b>"})"));
  EXPECT_EQ(openssl_challenge(last_form(token)["code_verifier"]), second["code_challenge"]);
  ASSERT_EQ(s.post("/api/local/mcp/oauth/exchange", {{"name", "<b>"}, {"code", "c3"}}).status, 200);
  EXPECT_FALSE(last_form(token).contains("code_verifier"));

  token.script({{"replies", {{"POST /token", {peer_reply(400, "no")}}}}});
  ex = s.post("/api/local/mcp/oauth/exchange", {{"name", "<b>"}, {"code", "c4"}});
  EXPECT_EQ(ex.status, 400);
  EXPECT_EQ(ex.body, "OAuth token HTTP 400 Bad Request");
  // The exchange used up the second start's verifier but not its state: this callback still
  // reaches the token endpoint, otherwise the page would name an unknown state.
  EXPECT_EQ(s.callback("?code=c5&state=" + second["state"].get<std::string>()).body,
            "<h3>OAuth error</h3><p>OAuth token HTTP 400 Bad Request</p>");
  EXPECT_EQ(s.post("/api/local/mcp/oauth/exchange", {{"name", "zz"}, {"code", "c"}}).body, "MCP server zz not found");
  // A key given twice is refused before any table is touched.
  EXPECT_EQ(s.callback("?code=a&code=b&state=x").status, 400);
}

TEST(McpOAuthSignIn, StartedSignInsExpireAfterTenMinutesAndKeepTheNewest64) {
  qyx::testing::McpHttpPeer token;
  token.script({{"replies", {{"POST /token", {peer_reply(200, R"({"access_token":"t1"})")}}}}});
  SignIn s({oauth_server("s", token.url("/token"))});
  // The clock function holds its own share of the time point. The local pointer goes before s,
  // whose destructor takes the clock out, so a captured reference would dangle in between.
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  set_oauth_signin_clock([now] { return *now; });
  const auto ok_page = "<h3>OAuth OK</h3><p>s</p><p>Можно закрыть это окно.</p>";
  const auto unknown = "<h3>OAuth error</h3><p>OAuth: неизвестный state</p>";

  const std::string old_state = s.start("s")["state"];
  *now += std::chrono::minutes(9);
  const std::string fresh_state = s.start("s")["state"];
  *now += std::chrono::minutes(1);
  // The old start is 9 + 1 = 10 minutes old and already expired, so a start of exactly ten minutes
  // no longer counts; the fresh one is 1 minute old.
  EXPECT_EQ(s.callback("?code=c&state=" + old_state).body, unknown);
  EXPECT_EQ(s.callback("?code=c&state=" + fresh_state).body, ok_page);

  // The verifier of an expired start is not sent.
  (void)s.start("s");
  *now += std::chrono::minutes(10);
  ASSERT_EQ(s.post("/api/local/mcp/oauth/exchange", {{"name", "s"}, {"code", "c"}}).status, 200);
  EXPECT_FALSE(last_form(token).contains("code_verifier"));

  std::vector<std::string> states;
  // 65 starts are one more than is kept, so the first is dropped and states[1] is the oldest left.
  // The millisecond steps give each its own age, and 65 ms in all is far from the ten-minute
  // limit.
  for (int i = 0; i < 65; ++i) {
    *now += std::chrono::milliseconds(1);
    states.push_back(s.start("s")["state"]);
  }
  EXPECT_EQ(s.callback("?code=c&state=" + states.front()).body, unknown);
  EXPECT_EQ(s.callback("?code=c&state=" + states[1]).body, ok_page);
  EXPECT_EQ(s.callback("?code=c&state=" + states.back()).body, ok_page);
}

}  // namespace
