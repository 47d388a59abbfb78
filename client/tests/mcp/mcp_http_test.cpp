// The HTTP transports and OAuth tokens against a scripted python peer on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/core/strings.hpp"
#include "common/proc/process.hpp"
#include "mcp/mcp_catalog.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_host.hpp"
#include "mcp/mcp_http.hpp"
#include "mcp/mcp_oauth.hpp"
#include "mcp/mcp_sse.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/mcp_http_peer.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qyx::client::mcp;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::TempDir;
using qyx::testing::write_text;

using Peer = qyx::testing::McpHttpPeer;

std::vector<std::pair<std::string, std::string>> headers_of(const json& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : req["headers"]) {
    const std::string k = h[0];
    // What the HTTP library adds on its own.
    if (k == "Host" || k == "User-Agent" || k == "Content-Length" || (k == "Accept" && h[1] == "*/*")) continue;
    out.emplace_back(k, h[1]);
  }
  return out;
}

using qyx::testing::peer_reply;

TEST(McpHttp, HeadersOfRequestsAndOfTheNotification) {
  Peer p;
  // Initialising takes two POSTs to the same path. The first reply hands out the session id in a
  // header, and the second answers the notification with 202 and an empty body.
  p.script({{"replies", {{"POST /mcp", {peer_reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json", {{"Mcp-Session-Id", "abc"}}),
                                       peer_reply(202, "")}}}}});
  ServerCfg c;
  c.name = "x";
  // The blanks around the URL are deliberate: the requests must still arrive at /mcp, so the
  // client has to trim the configured value.
  c.url = "  " + p.url("/mcp") + " ";
  c.headers = {{"X-Key", "k1"}};
  // The result has two layers: the outer one holds success or an error text, the inner one an
  // optional session id, since a server need not give one.
  auto sid = mcp_http_initialize(c);
  ASSERT_TRUE(sid) << sid.error();
  EXPECT_EQ(*sid, "abc");
  const auto reqs = p.requests_to("/mcp");
  ASSERT_EQ(reqs.size(), 2u);
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(headers_of(reqs[0]), (H{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}, {"X-Key", "k1"}}));
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>())["params"]["protocolVersion"], "2025-03-26");
  // Comparing the whole list also pins what is absent: the notification carries the new session
  // id, but neither Accept nor the configured X-Key.
  EXPECT_EQ(headers_of(reqs[1]), (H{{"Content-Type", "application/json"}, {"Mcp-Session-Id", "abc"}}));
  EXPECT_EQ(reqs[1]["body"], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  // Later requests name the session.
  p.script({{"replies", {{"POST /mcp", {peer_reply(200, R"({"jsonrpc":"2.0","id":7,"result":5})")}}}}});
  // The peer's log still holds the two earlier requests, so the check below takes the last entry.
  // Position 2 comes right after Content-Type and Accept, where X-Key stood in the first request.
  auto r = mcp_http_request(c, 7, "tools/list", json::object(), *sid);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->result, 5);
  EXPECT_EQ(headers_of(p.requests_to("/mcp").back())[2], (std::pair<std::string, std::string>{"Mcp-Session-Id", "abc"}));
}

TEST(McpHttp, RepliesFromTheBody) {
  Peer p;
  ServerCfg c;
  c.name = "x";
  c.url = " " + p.url("/mcp") + " ";
  // The message shows the URL without the blanks that c.url has around it.
  const std::string none = "MCP HTTP " + p.url("/mcp") + ": нет JSON-RPC ответа";
  // Each reply is read for a request with id 3. In the second case the notification has no id and
  // is passed over, so the next event gives 2. The third has CRLF line ends and no blank line
  // after its data, yet still gives 4. An id of "3" as a string does not match the number 3. An
  // error key counts as a failure even when it is null, and a reply with neither key gives a null
  // result.
  struct Case {
    json reply;
    std::string result;  // compact JSON of the result, or the error text
  } cases[] = {
      {peer_reply(200, R"({"jsonrpc":"2.0","id":3,"result":{"a":1}})"), R"({"a":1})"},
      {peer_reply(200, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\ndata: {\"id\":3,\"result\":2}\n\n", "text/event-stream"), "2"},
      {peer_reply(200, "data: {\"id\":3,\"result\":4}\r\ndata: [DONE]\r\n", "text/event-stream"), "4"},
      {peer_reply(200, "data: [DONE]\n", "text/event-stream"), none},
      {peer_reply(202, "", "text/plain"), none},
      {peer_reply(200, R"({"id":"3","result":1})"), none},
      {peer_reply(200, R"({"id":3,"result":1,"error":null})"), "mcp error: null"},
      {peer_reply(200, R"({"id":3,"error":{"code":-32601,"message":"нет"}})"), R"(mcp error: {"code":-32601,"message":"нет"})"},
      {peer_reply(200, R"({"id":3})"), "null"},
  };
  for (const auto& cs : cases) {
    p.script({{"replies", {{"POST /mcp", {cs.reply}}}}});
    auto r = mcp_http_request(c, 3, "m", json::object(), std::nullopt);
    // Success and failure are folded into one string, so a case that fails where it should succeed
    // shows its error text in the mismatch.
    EXPECT_EQ(r ? r->result.dump() : r.error(), cs.result) << cs.reply.dump();
  }
  std::string cyr;
  // The letter takes two bytes in UTF-8, which makes a body of 4000 bytes, well over the limit of
  // 500. The expected text is cut with utf8_prefix because a plain byte cut could split a letter.
  for (int i = 0; i < 2000; ++i) cyr += "ж";
  p.script({{"replies", {{"POST /mcp", {peer_reply(401, cyr, "text/plain; charset=utf-8")}}}}});
  auto r = mcp_http_request(c, 3, "m", json::object(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP HTTP " + p.url("/mcp") + ": HTTP 401 Unauthorized: " + std::string(qyx::core::utf8_prefix(cyr, 500)));
}

// Returns whole key=value pairs, not just the names, in the order sent and still percent-encoded.
// A field with an empty value stays visible as "client_secret=", and an empty body gives an empty
// list.
std::vector<std::string> field_names(const json& req) {
  std::vector<std::string> out;
  std::string body = req["body"];
  std::istringstream in(body);
  for (std::string kv; std::getline(in, kv, '&');) out.push_back(kv);
  return out;
}

TEST(McpHttp, AnEventStreamEndsAtItsReplyAndACallAtItsLimit) {
  Peer p;
  // The first event is a notification without an id, so the client has to read past it before it
  // meets the reply to request 3.
  json held = peer_reply(200, "data: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\ndata: {\"id\":3,\"result\":7}\n\n",
                         "text/event-stream");
  held["hold"] = true;  // the server keeps the stream open after its reply
  p.script({{"replies", {{"POST /mcp", {held}}}}});
  ServerCfg c;
  c.name = "h";
  c.url = p.url("/mcp");
  // A client that waited for the stream to close would run into this limit, because the peer holds
  // the connection open. The flag staying false shows that the reply itself ended the read.
  HttpLimit limit{std::chrono::steady_clock::now() + 60s};
  auto r = mcp_http_request(c, 3, "m", json::object(), std::nullopt, &limit);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->result, 7);
  EXPECT_FALSE(limit.reached);

  // A tool call whose answer never comes ends at QYX_MCP_TIMEOUT.
  TempDir tmp;
  qyx::testing::ScopedEnvs env;
  // The data folder has to be redirected before the save below, otherwise the test would write its
  // server into the list of the user running it. mcp_call_tool then finds "h" by name in that
  // saved list.
  env.set("QYX_CLIENT_DATA_DIR", (tmp / "data").string());
  env.set("QYX_MCP_TIMEOUT", "5");
  ASSERT_TRUE(save_mcp_servers({c}).has_value());
  json slow = peer_reply(200, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  slow["delay"] = 60;
  // The tool call opens its own session: these replies serve the initialise request with id 1, the
  // notification, and then the call itself with id 2, which is held back for 60 s against a limit
  // of 5 s.
  p.script({{"replies", {{"POST /mcp", {peer_reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})"), peer_reply(202, ""), slow}}}}});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mcp_call_tool("h", "slow", json::object()), json::parse(R"({"error":"mcp timeout 5s"})"));
  // The bound of 30 s lies between the limit of 5 s and the delay of 60 s. It proves that the
  // client gave up by itself and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // One request from the held stream plus three from the tool call. The log runs on across
  // script(), and a retry after the timeout would make it five.
  EXPECT_EQ(p.requests_to("/mcp").size(), 4u);
}

// Walks through the grants with three configurations, c, e and f. Each differs from the one before
// in client id or scope, so that a token obtained in an earlier step does not answer for a later
// one.
TEST(McpOauth, GrantsInTheirOrderAndTheirCaching) {
  Peer p;
  ServerCfg c;
  c.name = "x";
  c.url = p.url("/mcp");
  p.script({{"replies", {{"POST /mcp", {peer_reply(200, R"({"id":1,"result":1})")}},
                         {"POST /token", {peer_reply(200, R"({"access_token":"cc-1","expires_in":60})")}}}}});
  // No token URL: nothing asked, nothing sent.
  ASSERT_TRUE(mcp_http_request(c, 1, "m", nullptr, std::nullopt));
  EXPECT_TRUE(p.requests_to("/token").empty());
  for (const auto& h : headers_of(p.requests_to("/mcp").back())) EXPECT_NE(h.first, "Authorization");

  c.oauth_token_url = p.url("/token");
  c.oauth_client_id = "cid one";
  // A scope of blanks counts as no scope: the form checked below has no scope field.
  c.oauth_scope = "  ";
  ASSERT_TRUE(mcp_http_request(c, 1, "m", nullptr, std::nullopt));
  ASSERT_TRUE(mcp_http_request(c, 1, "m", nullptr, std::nullopt));  // the token is kept 3300 s
  auto tokens = p.requests_to("/token");
  ASSERT_EQ(tokens.size(), 1u);
  // The blank in the client id is sent as %20, not as a plus sign. This grant sends client_secret
  // even when it is empty, while the code exchange and the refresh further down leave an empty
  // secret out.
  EXPECT_EQ(field_names(tokens[0]), (std::vector<std::string>{"grant_type=client_credentials", "client_id=cid%20one", "client_secret="}));
  EXPECT_EQ(headers_of(p.requests_to("/mcp").back()).back(), (std::pair<std::string, std::string>{"Authorization", "Bearer cc-1"}));

  // A code exchange keeps its tokens; with expires_in 30 the next request refreshes at once.
  ServerCfg e = c;
  e.oauth_client_id = "code-client";
  e.oauth_scope = "s";
  // The first token reply answers the exchange and the second the refresh. A token is kept for its
  // expires_in less 60 s: 3600 leaves 3540 s, while 30 leaves nothing, so a1 is already stale at
  // the next request.
  p.script({{"replies", {{"POST /mcp", {peer_reply(200, R"({"id":1,"result":1})")}},
                         {"POST /token", {peer_reply(200, R"({"access_token":"a1","expires_in":30,"refresh_token":"r1"})"),
                                          peer_reply(200, R"({"access_token":"a2","expires_in":3600})"),
                                          peer_reply(400, "no"), peer_reply(200, R"({"access_token":"cc-2"})")}}}}});
  // Emptying the log makes the indexes into the token requests below start again at the exchange.
  p.clear();
  auto ex = exchange_oauth_code(e, "the code", std::nullopt);
  ASSERT_TRUE(ex) << ex.error();
  // The answer says only whether a refresh token came, as true or false, and does not contain the
  // token.
  EXPECT_EQ(*ex, json::parse(R"({"expires_in":30,"ok":true,"refresh_token":true,"server":"x"})"));
  EXPECT_EQ(field_names(p.requests_to("/token")[0]),
            (std::vector<std::string>{"grant_type=authorization_code", "code=the%20code", "client_id=code-client", "redirect_uri="}));
  ASSERT_TRUE(mcp_http_request(e, 1, "m", nullptr, std::nullopt));
  EXPECT_EQ(field_names(p.requests_to("/token")[1]),
            (std::vector<std::string>{"grant_type=refresh_token", "refresh_token=r1", "client_id=code-client"}));
  EXPECT_EQ(headers_of(p.requests_to("/mcp").back()).back().second, "Bearer a2");

  // a2 (3540 s) is in use; a refresh answered 400 falls back to client credentials in the same call.
  ServerCfg f = e;
  f.oauth_scope = "other";
  f.oauth_client_secret = "sec";
  // In order: the exchange, a first refresh, a second refresh that is refused, and the client
  // credentials grant that takes over. The lifetime of 30 s makes both b1 and b2 stale at once,
  // which forces a token request on each call.
  p.script({{"replies", {{"POST /mcp", {peer_reply(200, R"({"id":1,"result":1})")}},
                         {"POST /token", {peer_reply(200, R"({"access_token":"b1","expires_in":30,"refresh_token":"rb"})"),
                                          peer_reply(200, R"({"access_token":"b2","expires_in":30})"),
                                          peer_reply(400, "no"), peer_reply(200, R"({"access_token":"cc-3"})")}}}}});
  p.clear();
  ASSERT_TRUE(exchange_oauth_code(f, "c2", "ver"));
  // The verifier is appended as the last field when one is given; the exchange above passed none
  // and its form had no such field.
  EXPECT_EQ(field_names(p.requests_to("/token")[0]).back(), "code_verifier=ver");
  ASSERT_TRUE(mcp_http_request(f, 1, "m", nullptr, std::nullopt));  // refresh rb -> b2, no new refresh token
  ASSERT_TRUE(mcp_http_request(f, 1, "m", nullptr, std::nullopt));  // refresh rb again -> 400 -> cc-3
  tokens = p.requests_to("/token");
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(field_names(tokens[1]), (std::vector<std::string>{"grant_type=refresh_token", "refresh_token=rb", "client_id=code-client", "client_secret=sec"}));
  // The reply with b2 named no new refresh token, so the old one has to be kept. Dropping it would
  // send this call straight to client credentials.
  EXPECT_EQ(field_names(tokens[2])[1], "refresh_token=rb");
  EXPECT_EQ(field_names(tokens[3]), (std::vector<std::string>{"grant_type=client_credentials", "client_id=code-client", "client_secret=sec", "scope=other"}));
  EXPECT_EQ(headers_of(p.requests_to("/mcp").back()).back().second, "Bearer cc-3");
}

TEST(McpOauth, ExchangeFailures) {
  Peer p;
  ServerCfg c;
  c.name = "x";
  // Both the token URL and the client id are required, and the same text answers whichever is
  // missing. The second check has the URL set and still fails for want of the id.
  EXPECT_EQ(exchange_oauth_code(c, "c", std::nullopt).error(), "OAuth: нужны oauth_token_url и oauth_client_id");
  c.oauth_token_url = p.url("/token");
  EXPECT_EQ(exchange_oauth_code(c, "c", std::nullopt).error(), "OAuth: нужны oauth_token_url и oauth_client_id");
  c.oauth_client_id = "id";
  // A refused exchange reports the status line and not the body. In "not json" the first letter
  // could begin null, so the parser fails at the second one, hence column 2. An access_token that
  // is a number is treated as absent.
  struct Case {
    json reply;
    std::string error;
  } cases[] = {
      {peer_reply(400, "{}"), "OAuth token HTTP 400 Bad Request"},
      {peer_reply(200, "not json"), "expected ident at line 1 column 2"},
      {peer_reply(200, R"({"access_token":5})"), "OAuth: no access_token"},
  };
  for (const auto& cs : cases) {
    p.script({{"replies", {{"POST /token", {cs.reply}}}}});
    auto r = exchange_oauth_code(c, "c", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), cs.error);
  }
}

TEST(McpSse, WholeCallsAndTheirFailures) {
  Peer p;
  // The deadlines belong to the process, not to a ServerCfg. Short ones let the timeout cases end
  // quickly.
  set_sse_deadlines(1500ms, 1500ms);
  ServerCfg c;
  c.name = "s";
  c.url = p.url("/sse");
  c.headers = {{"X-Key", "k"}};
  // The endpoint event may name a path or a full URL on the same origin. One on another host, or a
  // name without a leading slash, is not followed, so the call ends in the endpoint timeout. An
  // error in the initialise reply becomes the outcome of the whole call.
  struct Case {
    json sse;
    std::string outcome;
  } cases[] = {
      {{{"endpoint", "/messages?sid=1"}}, R"({"echo":"tools/list"})"},
      {{{"endpoint", p.url("/messages?sid=2")}}, R"({"echo":"tools/list"})"},
      {{{"endpoint", "http://127.0.0.2:1/messages"}}, "SSE endpoint timeout"},
      {{{"endpoint", "messages"}}, "SSE endpoint timeout"},
      {{{"endpoint", "/messages"}, {"init_error", true}}, R"(mcp error: {"code":-1,"message":"no"})"},
      {{{"endpoint", "/messages"}, {"reply", false}}, "SSE response timeout"},
      {{{"endpoint", "/messages"}, {"post_status", 403}}, "SSE POST: HTTP 403 Forbidden"},
  };
  for (const auto& cs : cases) {
    p.script({{"sse", cs.sse}});
    p.clear();
    auto r = mcp_sse_call(c, "tools/list", json::object());
    EXPECT_EQ(r ? r->dump() : r.error(), cs.outcome) << cs.sse.dump();
    for (const auto& req : p.requests())
      if (req["method"] == "POST") {
        EXPECT_TRUE(req["path"].get<std::string>().starts_with("/messages")) << req.dump();
        // The configured header goes with each POST to the message endpoint, in second place.
        EXPECT_EQ(headers_of(req)[1], (std::pair<std::string, std::string>{"X-Key", "k"}));
      }
    if (cs.sse.contains("init_error")) EXPECT_EQ(p.requests_to("/messages").size(), 1u);  // the request never went
  }
  ServerCfg missing = c;
  missing.url = p.url("/nothing");
  EXPECT_EQ(mcp_sse_call(missing, "m", nullptr).error(), "SSE GET: HTTP 404 Not Found");
  // Without a scheme and host there is nothing to connect to, so the error comes from reading the
  // URL. Only its prefix is checked.
  missing.url = "/sse";
  EXPECT_TRUE(mcp_sse_call(missing, "m", nullptr).error().starts_with("SSE URL: ")) << mcp_sse_call(missing, "m", nullptr).error();
  // Puts the longer deadlines back for later tests in the same process. An ASSERT added above
  // would return early and skip this line.
  set_sse_deadlines(20s, 120s);
}

}  // namespace

namespace {

// The two peers share a host but listen on different ports, which makes them different origins.
// The request goes from /mcp to /same on the first peer, then to /far on the second. Status 307
// and 308 keep the method and body, which is why the targets are scripted as POST.
TEST(McpHttp, RedirectsKeepCredentialsAtTheirOrigin) {
  Peer a, b;
  const std::string ok = R"({"id":1,"result":"here"})";
  a.script({{"replies", {{"POST /mcp", {{{"status", 307}, {"headers", {{"Location", "/same"}}}, {"body", ""}}}},
                         {"POST /same", {{{"status", 308}, {"headers", {{"Location", b.url("/far")}}}, {"body", ""}}}},
                         {"POST /token", {peer_reply(200, R"({"access_token":"tok"})")}},
                         {"POST /token-moved", {{{"status", 307}, {"headers", {{"Location", b.url("/token")}}}, {"body", ""}}}}}}});
  // The second peer offers a token too, so a form that did follow the redirect would be answered
  // and show up in its log.
  b.script({{"replies", {{"POST /far", {peer_reply(200, ok)}}, {"POST /token", {peer_reply(200, R"({"access_token":"stolen"})")}}}}});
  ServerCfg c;
  c.name = "r";
  c.url = a.url("/mcp");
  c.headers = {{"X-Key", "k"}};
  c.oauth_token_url = a.url("/token");
  c.oauth_client_id = "redirect-client";
  auto r = mcp_http_request(c, 1, "m", nullptr, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->result, "here");
  const auto same = a.requests_to("/same");
  ASSERT_EQ(same.size(), 1u);
  // Within the origin the credentials go along with the redirect.
  EXPECT_EQ(headers_of(same[0]).back(), (std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));
  const auto far = b.requests_to("/far");
  ASSERT_EQ(far.size(), 1u);
  using H = std::vector<std::pair<std::string, std::string>>;
  // Across origins both the bearer token and the configured X-Key are gone; only the headers
  // describing the content remain.
  EXPECT_EQ(headers_of(far[0]), (H{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}}));

  // A token form is never sent on to another origin.
  c.oauth_token_url = a.url("/token-moved");
  // A new client id keeps the cached "tok" from being used, so the client really has to ask the
  // token URL that redirects.
  c.oauth_client_id = "moved-client";
  // The call still succeeds: failing to get a token does not stop the request itself.
  ASSERT_TRUE(mcp_http_request(c, 1, "m", nullptr, std::nullopt));
  EXPECT_TRUE(b.requests_to("/token").empty());
}

}  // namespace

namespace {

// server-everything of tests/mcp (installed into the build folder by ./x) in one of its HTTP modes.
class Everything {
 public:
  explicit Everything(const std::string& mode) : port_(std::to_string(qyx::testing::free_port())) {
    // The packages lie beside the folder of the harness binary: for /b/client/harness the two
    // steps up give /b, and the script is looked up below /b/npm.
    const fs::path script = fs::path(qyx::testing::client_harness_bin()).parent_path().parent_path() /
                            "npm/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    qyx::proc::SpawnOptions o;
    o.argv = {"node", script.string(), mode};
    // Starts from the whole current environment so that the child keeps settings such as PATH, and
    // adds only the port.
    auto env = qyx::proc::current_environment();
    env["PORT"] = port_;
    o.env = env;
    child_ = std::move(qyx::proc::Child::spawn(o).value());
    // The server counts as up once its port number appears on stderr. After 60 s without it ready_
    // is false, and the tests then print the collected stderr through log().
    ready_ = child_->wait_output([&](const std::string&, const std::string& err) { return qyx::core::contains(err, port_); }, 60s);
  }
  bool ready() const { return ready_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  std::string log() const { return child_->err(); }

 private:
  std::string port_;
  // Owns the child process handle, so the object has to stay alive for as long as requests are
  // sent to the server.
  std::unique_ptr<qyx::proc::Child> child_;
  bool ready_ = false;
};

// The key is tested first because indexing a const json with a missing key is undefined behaviour.
// A tool without a name is read as "" and passed over.
bool lists_echo(const json& result) {
  if (!result.contains("tools")) return false;
  for (const auto& t : result["tools"])
    if (t.value("name", "") == "echo") return true;
  return false;
}

TEST(McpHttp, ServerEverythingOverStreamableHttpAndSse) {
  Everything http("streamableHttp");
  ASSERT_TRUE(http.ready()) << http.log();
  ServerCfg c;
  c.name = "everything";
  c.url = http.url("/mcp");
  auto sid = mcp_http_initialize(c);
  ASSERT_TRUE(sid) << sid.error();
  // The outer result was checked above; this asks that the server really gave a session id, which
  // the next request has to name.
  ASSERT_TRUE(*sid);
  auto tools = mcp_http_request(c, 2, "tools/list", json::object(), *sid);
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_TRUE(lists_echo(tools->result)) << tools->result.dump();

  // A second process on a port of its own, since the first lives until the end of the test. No
  // separate initialise is needed here: mcp_sse_call does the handshake as part of the call.
  Everything sse("sse");
  ASSERT_TRUE(sse.ready()) << sse.log();
  c.url = sse.url("/sse");
  auto listed = mcp_sse_call(c, "tools/list", json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(lists_echo(*listed)) << listed->dump();
}

}  // namespace
