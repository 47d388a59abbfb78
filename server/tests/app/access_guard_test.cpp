// The guard in the network guard's place: the Host a request names, the token a peer off this
// machine presents, what stays open; and the server's token file and the route that shows it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/access_token.hpp"
#include "app/network_guard.hpp"
#include "common/net/cors.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;

namespace {

const std::string kToken = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

// Builds the router anew for each test, with the guard in front of handlers that only count their
// calls. `reached` then tells whether a request got past the guard, whatever its status.
struct AccessGuard : ::testing::Test {
  qyx::testing::ScopedEnvs env;
  net::Router router;
  int reached = 0;

  AccessGuard() {
    // A value set in the shell of whoever runs the tests would let in peers that the table expects
    // to be refused.
    env.unset("QYX_ALLOW_EXTERNAL");
    auto policy = std::make_shared<app::AccessPolicy>();
    policy->token = core::TokenCheck(kToken);
    // Allowed hosts are the given names and the machine's own addresses, which come from a
    // function. The fixed list here keeps the test independent of the real network interfaces.
    policy->hosts = std::make_shared<const net::HostAllowList>(std::vector<std::string>{"box"}, [] {
      return std::vector<std::string>{"127.0.0.1", "10.9.9.1"};
    });
    auto ok = [this](net::Request&) {
      ++reached;
      return net::Response::text(200, "ok");
    };
    // The CORS layer is added before the guard. The tests below count on this: a refusal must
    // carry the CORS headers, and a preflight must be answered without a token.
    router.layer(net::cors_layer()).layer(app::access_guard(policy));
    router.get("/api/ping", ok).get("/api/chats", ok).post("/api/chats", ok).get("/api/agent/poll", ok);
    // Gives unknown paths a status of their own, so 404 means the guard let the request pass, and
    // 401 or 403 that it did not. It does not raise `reached`.
    router.fallback([](net::Request&) { return net::Response::text(404, "not found"); });
  }
  net::Response call(const char* method, const char* path, std::optional<std::string> peer,
                     std::vector<std::pair<std::string, std::string>> headers) {
    auto req = net::make_request(method, path);
    // Without a peer the field stays unset, as for a request made inside the process. The port has
    // no part in the checks.
    if (peer) req.peer = net::PeerAddr{*peer, 40000};
    // `add` keeps repeated names as separate fields, which the row with two Host headers depends
    // on.
    for (auto& [k, v] : headers) req.headers.add(k, v);
    return router.handle(std::move(req));
  }
};

}  // namespace

TEST_F(AccessGuard, WhoGetsInWithWhatHostAndToken) {
  std::string wrong = kToken;
  // Changes one character and keeps the length, so only a comparison of the full token can refuse
  // it. The choice between '0' and '1' makes sure that the character really differs.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  using H = std::vector<std::pair<std::string, std::string>>;
  // Two checks meet in these rows. A Host that is sent must be an allowed one, even for ping and
  // even with a good token; a peer from another machine must also show the token. A foreign Host
  // gives 403, a missing or wrong token 401.
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> peer;
    H headers;
    int status;
  } cases[] = {
      // This machine needs no token; the page of the local client names 127.0.0.1 or localhost.
      {"GET", "/api/chats", "127.0.0.1", {{"Host", "127.0.0.1:47801"}}, 200},
      {"POST", "/api/chats", "::1", {{"Host", "[::1]:47801"}}, 200},
      {"GET", "/api/chats", "127.0.0.1", {}, 200},  // HTTP/1.0 without Host
      {"GET", "/api/chats", std::nullopt, {}, 200},  // injected in process
      // DNS rebinding: a foreign name from loopback, also as a second Host field.
      {"GET", "/api/chats", "127.0.0.1", {{"Host", "evil.example:47801"}}, 403},
      {"GET", "/api/chats", "127.0.0.1", {{"Host", "localhost:47801"}, {"Host", "evil.example"}}, 403},
      {"GET", "/api/ping", "127.0.0.1", {{"Host", "evil.example:47801"}}, 403},
      {"GET", "/api/chats", "127.0.0.1", {{"Host", "0.0.0.0:47801"}}, 403},
      {"GET", "/api/chats", "127.0.0.1", {{"Host", ""}}, 403},
      {"GET", "/no/such", "127.0.0.1", {{"Host", "evil.example"}}, 403},
      // Another machine: only with the token, in either header.
      {"GET", "/api/chats", "10.9.9.1", {{"Host", "10.9.9.1:47801"}}, 401},
      {"POST", "/api/chats", "10.9.9.1", {{"Host", "box:47801"}}, 401},
      {"GET", "/api/agent/poll", "192.168.1.5", {}, 401},
      {"GET", "/no/such", "10.9.9.1", {}, 401},
      {"GET", "/api/chats", "10.9.9.1", {{"X-QYX-Token", wrong}}, 401},
      {"GET", "/api/chats", "10.9.9.1", {{"Authorization", "Bearer " + kToken.substr(1)}}, 401},
      {"GET", "/api/chats", "::ffff:127.0.0.1", {{"X-QYX-Token", kToken}}, 403},  // outside the ranges still
      {"GET", "/api/chats", "10.9.9.1", {{"Host", "10.9.9.1:47801"}, {"X-QYX-Token", kToken}}, 200},
      {"POST", "/api/chats", "10.9.9.1", {{"Authorization", "Bearer " + kToken}}, 200},
      {"GET", "/api/agent/poll", "fd00::2", {{"X-QYX-Token", kToken}}, 200},
      {"GET", "/no/such", "10.9.9.1", {{"X-QYX-Token", kToken}}, 404},
      {"GET", "/api/chats", "10.9.9.1", {{"Host", "evil.example"}, {"X-QYX-Token", kToken}}, 403},
      // Ping stays open so a client finds a server; a preflight carries no credential.
      {"GET", "/api/ping", "10.9.9.1", {{"Host", "10.9.9.1:47801"}}, 200},
      {"HEAD", "/api/ping", "10.9.9.1", {}, 200},
      {"OPTIONS", "/api/chats", "10.9.9.1",
       {{"Origin", "http://10.9.9.7:47800"}, {"Access-Control-Request-Headers", "x-qyx-token"}}, 200},
  };
  for (const auto& c : cases) {
    // The rows share one fixture, so the count of the previous row has to be cleared.
    reached = 0;
    auto res = call(c.method, c.path, c.peer, c.headers);
    // The index comes from the distance between the row and the start of the array, which works
    // because `c` is a reference and not a copy.
    const std::string what = std::string(c.method) + " " + c.path + " from " + c.peer.value_or("-") + " #" +
                             std::to_string(&c - cases);
    EXPECT_EQ(res.status, c.status) << what << ": " << res.body;
    if (res.status == 401) {
      EXPECT_EQ(res.body, "access token required") << what;
      EXPECT_EQ(res.content_type, "text/plain; charset=utf-8") << what;
    }
    // The mapped peer is left out because its 403 comes from the rule on address ranges and not
    // from the Host check.
    if (res.status == 403 && c.peer != "::ffff:127.0.0.1") EXPECT_EQ(res.body, "host not allowed") << what;
    // Covers the 404 as well, since the fallback does not count. A refused POST must not have run
    // its handler.
    if (res.status >= 400) EXPECT_EQ(reached, 0) << what;
  }
}

// Let in by the switch, an IPv4 client of a dual-stack listener from 127.x is this machine.
TEST_F(AccessGuard, AMappedLoopbackPeerLetInByTheSwitchNeedsNoToken) {
  // The guard was already built by the fixture, so the switch must be read when a request comes
  // in.
  env.set("QYX_ALLOW_EXTERNAL", "1");
  EXPECT_EQ(call("GET", "/api/chats", "::ffff:127.0.0.1", {}).status, 200);
  // The switch opens the address ranges but does not replace the token: a mapped address other
  // than loopback and a public address still need it.
  EXPECT_EQ(call("GET", "/api/chats", "::ffff:10.9.9.1", {}).status, 401);
  EXPECT_EQ(call("GET", "/api/chats", "203.0.113.7", {}).status, 401);
  EXPECT_EQ(call("GET", "/api/chats", "203.0.113.7", {{"X-QYX-Token", kToken}}).status, 200);
}

TEST_F(AccessGuard, ARefusalStillCarriesTheCorsAnswerSoThePageCanReadIt) {
  auto res = call("GET", "/api/chats", "10.9.9.1", {{"Origin", "http://10.9.9.7:47800"}});
  EXPECT_EQ(res.status, 401);
  // The origin is echoed on a 401 too. Without this header a browser hides the status from the
  // page, which could not tell a missing token from a dead server.
  EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin").value_or(""), "http://10.9.9.7:47800");
  auto pre = call("OPTIONS", "/api/chats", "10.9.9.1",
                  {{"Origin", "http://10.9.9.7:47800"}, {"Access-Control-Request-Headers", "x-qyx-token"}});
  // The token header must be named in the answer, or the browser will not send the real request
  // with it.
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Headers").value_or(""), "x-qyx-token");
  EXPECT_EQ(reached, 0);
}

TEST(ServerAccessToken, MadeOnceAsAPrivateFileAndKeptAcrossStarts) {
  qyx::testing::TempDir t;
  qyx::testing::ScopedEnvs env;
  env.unset("QYX_ACCESS_TOKEN");
  // The folder does not exist yet, so the first start has to create it along with the file.
  auto first = app::settle_access_token(t / "data");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->file, t / "data" / "access_token");
  EXPECT_EQ(first->token.size(), 64u);
  struct stat st{};
  ASSERT_EQ(::stat(first->file.c_str(), &st), 0);
  // The mask leaves only the permission bits: read and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file ends with a line feed that is not part of the token; the next call has to strip it to
  // return the same value.
  EXPECT_EQ(qyx::testing::read_text(first->file), first->token + "\n");
  auto again = app::settle_access_token(t / "data");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, first->token);

  // A file opened up by hand is narrowed again; one holding no usable token gets a new one.
  ::chmod(first->file.c_str(), 0644);
  ASSERT_TRUE(app::settle_access_token(t / "data"));
  // The mode is read again from the disk, as the call is expected to narrow the existing file and
  // not only to set the mode when it creates one.
  ASSERT_EQ(::stat(first->file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  qyx::testing::write_text(first->file, "  \n");
  auto fresh = app::settle_access_token(t / "data");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->token.size(), 64u);
  // Blank content is replaced and not accepted as an empty token. The new one is also what the
  // blank variable below must lead to.
  EXPECT_NE(fresh->token, first->token);

  // The variable wins and no file is touched.
  env.set("QYX_ACCESS_TOKEN", "  my-own-token-1234  ");
  auto from_env = app::settle_access_token(t / "other");
  ASSERT_TRUE(from_env);
  // Spaces around the value are cut off. The empty path tells the caller that no file holds this
  // token, and the data folder is not even created.
  EXPECT_EQ(from_env->token, "my-own-token-1234");
  EXPECT_TRUE(from_env->file.empty());
  EXPECT_FALSE(std::filesystem::exists(t / "other"));
  // A variable of spaces counts as unset, so the token comes from the file again.
  env.set("QYX_ACCESS_TOKEN", "   ");
  auto blank = app::settle_access_token(t / "data");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->token, fresh->token);
  env.set("QYX_ACCESS_TOKEN", "two words");
  // A value with a space inside is an error. It does not fall back to the file, although a good
  // token is there.
  EXPECT_FALSE(app::settle_access_token(t / "data"));
}

TEST(ServerAccessToken, TheRouteShowsItToAPageOfThisMachineOnly) {
  const app::ServerAccessToken access{kToken, "/d/access_token"};
  const net::HostAllowList hosts({"box"}, [] { return std::vector<std::string>{"10.9.9.1"}; });
  // The peer must be loopback, and an Origin, if there is one, must name an allowed host; its port
  // does not matter. Having an address from the host list does not help the peer, as the last row
  // shows. A browser sends "null" for a page without a usable origin, and that is refused.
  struct Case {
    std::string peer;
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {"127.0.0.1", std::nullopt, 200},
      {"127.0.0.1", "http://127.0.0.1:47800", 200},
      {"::1", "http://localhost:47800", 200},
      {"127.0.0.1", "http://box:47800", 200},
      {"127.0.0.1", "http://evil.example:47800", 403},
      {"127.0.0.1", "http://10.9.9.7:47800", 403},  // a page of another machine in this browser
      {"127.0.0.1", "null", 403},
      {"10.9.9.1", std::nullopt, 403},
  };
  for (const auto& c : cases) {
    auto req = net::make_request("GET", "/api/access/token");
    req.peer = net::PeerAddr{c.peer, 40000};
    if (c.origin) req.headers.add("Origin", *c.origin);
    // Called directly, without the router and its guard, so the refusals here are the handler's
    // own.
    auto res = app::handle_get_access_token(access, hosts, req);
    EXPECT_EQ(res.status, c.status) << c.peer << " " << c.origin.value_or("-");
    if (res.status == 200) {
      // The exact text is compared, with the path of the file beside the token so that a page can
      // tell the user where it is kept.
      EXPECT_EQ(res.body, R"({"file":"/d/access_token","token":")" + kToken + "\"}");
      // Keeps the browser from storing a reply that holds the token.
      EXPECT_EQ(res.headers.get("Cache-Control").value_or(""), "no-store");
    } else {
      // A refusal must not give the token away in its message.
      EXPECT_EQ(res.body.find(kToken), std::string::npos);
    }
  }
}
