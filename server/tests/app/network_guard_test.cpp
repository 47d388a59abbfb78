// The network guard: which peers reach a handler, what the others get, and the switch.
#include "app/network_guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;

namespace {

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00\n"
bool is_time_line(const std::string& s) {
  // Tests n characters starting at `from`; the size check comes first, so a string that is too
  // short gives false instead of an out-of-range read.
  auto digits = [&](std::size_t from, std::size_t n) {
    if (from + n > s.size()) return false;
    for (std::size_t i = from; i < from + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // The order matters: once digits(0, 4) holds, index 4 is at most s.size(), which std::string
  // lets you read as a null character. Each later separator is covered the same way by the digit
  // run before it.
  if (!(digits(0, 4) && s[4] == '-' && digits(5, 2) && s[7] == '-' && digits(8, 2) && s[10] == 'T' && digits(11, 2) &&
        s[13] == ':' && digits(14, 2) && s[16] == ':' && digits(17, 2)))
    return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t n = 0;
    while (i + 1 + n < s.size() && s[i + 1 + n] >= '0' && s[i + 1 + n] <= '9') ++n;
    // For ".123+00:00" n is 3 and i moves from 19 to 23, the start of the offset; a bare "." or a
    // run of four digits is refused.
    if (n != 3 && n != 6 && n != 9) return false;
    i += 1 + n;
  }
  return s.substr(i) == "+00:00\n";
}

}  // namespace

namespace {

struct GuardTest : ::testing::Test {
  qyx::testing::ScopedEnvs env;
  net::Router router;
  bool reached = false;

  GuardTest() {
    env.unset("QYX_ALLOW_EXTERNAL");
    // The handler sets a flag through `this`, so a test can tell whether a request got past the
    // guard independently of the status that came back.
    router.layer(app::network_guard).get("/api/ping", [this](net::Request&) {
      reached = true;
      return net::Response::text(200, "pong");
    });
  }
  // The answer and what went to standard error for one request from `ip` (none: no peer).
  std::pair<net::Response, std::string> from(std::optional<std::string> ip, const char* path = "/api/ping") {
    // Reset per request because tests call this in loops; a true left by the previous peer would
    // satisfy the next check without the handler running.
    reached = false;
    auto req = net::make_request("GET", path);
    if (ip) req.peer = net::PeerAddr{*ip, 50123};
    ::testing::internal::CaptureStderr();
    auto res = router.handle(std::move(req));
    // Fetching the text also ends the capture, which must happen before the next call starts
    // another one.
    return {std::move(res), ::testing::internal::GetCapturedStderr()};
  }
};



}  // namespace

TEST_F(GuardTest, LocalPeersPass) {
  for (auto ip : {"127.0.0.1", "127.255.0.9", "10.1.2.3", "172.16.0.0", "172.31.255.255", "192.168.0.10",
                  "169.254.1.1", "0.0.0.0", "::1", "::", "fe80::1", "febf:ffff::1", "fd00::1", "fc00::1"}) {
    auto [res, err] = from(ip);
    EXPECT_EQ(res.status, 200) << ip;
    EXPECT_TRUE(reached) << ip;
    EXPECT_EQ(err, "") << ip;
  }
  auto [res, err] = from(std::nullopt);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(reached);
}

TEST_F(GuardTest, OtherPeersGet403AndOneLine) {
  for (auto ip : {"172.32.0.1", "172.15.255.255", "192.169.0.1", "100.64.0.1", "203.0.113.7", "8.8.8.8",
                  "0.0.0.1", "224.0.0.1", "255.255.255.255", "2001:db8::1", "fec0::1", "ff02::1",
                  "::ffff:127.0.0.1", "::ffff:192.168.1.5", "::7f00:1"}) {
    auto [res, err] = from(ip);
    EXPECT_EQ(res.status, 403) << ip;
    EXPECT_FALSE(reached) << ip;
    EXPECT_EQ(res.body, "API доступен только из LAN/VPN");
    // The text has 30 characters, but its 16 Cyrillic letters take two bytes each in UTF-8, hence
    // 46.
    EXPECT_EQ(res.body.size(), 46u);
    EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
    std::string prefix = std::string("[network-guard] rejected external request from ") + ip + " at ";
    // This has to stop the test on failure, because the substr below throws when err is shorter
    // than the prefix.
    ASSERT_TRUE(err.starts_with(prefix)) << err;
    EXPECT_TRUE(is_time_line(err.substr(prefix.size()))) << err;
  }
}

TEST_F(GuardTest, LineShowsTheUsualAddressTextAndTheFallbackIsGuardedToo) {
  // Getting 403 here instead of this 404 shows that the layer also runs for paths no route
  // matches.
  router.fallback([](net::Request&) { return net::Response::text(404, "not found"); });
  auto [res, err] = from("2001:0DB8:0:0::0001", "/no/such/path");
  EXPECT_EQ(res.status, 403);
  EXPECT_TRUE(err.starts_with("[network-guard] rejected external request from 2001:db8::1 at ")) << err;
}

// The router is built once in the fixture, yet each env.set changes the answer to the next
// request, so the switch has to be read per request and not when the layer is added.
TEST_F(GuardTest, OnlyExactlyOneTurnsItOff) {
  env.set("QYX_ALLOW_EXTERNAL", "1");
  auto [open_res, open_err] = from("203.0.113.7");
  EXPECT_EQ(open_res.status, 200);
  EXPECT_TRUE(reached);
  EXPECT_EQ(open_err, "");
  for (auto v : {"true", " 1", "1 ", "01", "yes", "", "0"}) {
    env.set("QYX_ALLOW_EXTERNAL", v);
    auto [res, err] = from("203.0.113.7");
    EXPECT_EQ(res.status, 403) << "[" << v << "]";
    EXPECT_FALSE(reached);
  }
}

// Over a dual-stack listener an IPv4 client is seen as ::ffff:a.b.c.d and refused; the same
// machine over IPv6 loopback passes.
TEST_F(GuardTest, DualStackListenerSeesMappedIpv4Peers) {
  router.body_limit(1024);
  // Port 0 lets the system pick a free port, read back below. The fixture's router is moved from
  // here, so from() can't be used afterwards in this test.
  auto server = net::Server::bind(std::make_shared<net::Router>(std::move(router)), "::", 0);
  ASSERT_TRUE(server) << server.error();
  (*server)->start();
  int port = (*server)->port();
  ::testing::internal::CaptureStderr();
  auto v6 = qyx::testing::http_request(port, "GET", "/api/ping", {}, {}, "::1");
  auto v4 = qyx::testing::http_request(port, "GET", "/api/ping", {}, {}, "127.0.0.1");
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(v6.status, 200);
  EXPECT_EQ(v6.body, "pong");
  EXPECT_EQ(v4.status, 403);
  EXPECT_EQ(v4.body, "API доступен только из LAN/VPN");
  EXPECT_NE(err.find("rejected external request from ::ffff:127.0.0.1 at "), std::string::npos) << err;
}
