// What a server checks before it lets a request in: the Host it names, the token it presents,
// and the token's own making, comparing and masking.
#include <gtest/gtest.h>

#include <set>

#include "common/core/access_token.hpp"
#include "common/core/redact.hpp"
#include "common/net/access_check.hpp"

using namespace qyx;

TEST(AccessToken, NewTokensAreSixtyFourHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto t = core::new_access_token();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(AccessToken, OnlyTheWholeValueMatches) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const core::TokenCheck check(token);
  EXPECT_TRUE(check.matches(token));
  std::string same_length = token;
  // The token ends in f, so this differs from it in the last character alone; a comparison that
  // stops early would let it pass.
  same_length.back() = '0';
  for (const std::string& wrong : {same_length, token.substr(0, 31), token + "0", std::string(), std::string("x")})
    EXPECT_FALSE(check.matches(wrong)) << wrong;
  // A check made of nothing lets nothing in, not even nothing.
  EXPECT_FALSE(core::TokenCheck().matches(""));
  EXPECT_FALSE(core::TokenCheck("").matches(""));
}

TEST(AccessToken, AKnownValueIsMaskedWhereverItStands) {
  const std::string token = "5ec4e7a0c1b2d3e4f5a6b7c8d9e0f1a2";
  core::add_redacted_value(token);
  core::add_redacted_value("short");  // too short to mask safely: ignored
  // No key name stands before the token and punctuation follows the second one, so only its value
  // can give it away.
  EXPECT_EQ(core::redact_secrets("GET /x?" + token + " from " + token + "!"), "GET /x?[REDACTED] from [REDACTED]!");
  EXPECT_EQ(core::mask_known_secrets("peer sent " + token + "; short stays"), "peer sent [REDACTED]; short stays");
}

TEST(HostCheck, TheHostOfAnAuthority) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"localhost:47801", "localhost"},
      {"LocalHost.", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"[::1]:47801", "::1"},
      {"[0:0:0:0:0:0:0:1]", "::1"},
      {" box.lan:80 ", "box.lan"},
      {"::1", std::nullopt},
      {"[::1", std::nullopt},
      {"host:", std::nullopt},
      {"host:99999", std::nullopt},
      {"host:80x", std::nullopt},
      {"ev il", std::nullopt},
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {"[evil.example]", std::nullopt},
  };
  // Accepted hosts come back lower-case, without port, brackets, outer spaces or a final dot, and
  // the long loopback form shrinks to ::1. An IPv6 address needs its brackets, since its colons
  // could not be told from the one before a port.
  for (const auto& c : cases) EXPECT_EQ(net::host_of_authority(c.in), c.want) << c.in;
}

TEST(HostCheck, ThisMachineItsNamesAndAddressesPassOnAnyPort) {
  std::vector<std::string> interfaces = {"127.0.0.1", "10.9.9.1", "fe80::1"};
  int reads = 0;
  // The callback holds references to reads and interfaces, so both are declared first and outlive
  // the list. One name carries a port, which must not matter: named.example passes below with
  // another one.
  net::HostAllowList hosts({"Box", "box.local", "fd00::7", "Named.Example:8080"}, [&] {
    ++reads;
    return interfaces;
  });
  for (const char* ok : {"localhost:47801", "127.0.0.1:1", "127.3.4.5", "[::1]:47801", "box", "BOX.local:9",
                         "10.9.9.1:47801", "[fe80::1]:47801", "[fd00::7]", "named.example:47801"})
    EXPECT_TRUE(hosts.allows(ok)) << ok;
  // An allowed name counts only as the whole host: box and localhost as the first label of another
  // domain are refused.
  for (const char* no : {"evil.example:47801", "box.evil.example", "0.0.0.0:47801", "10.9.9.2:47801", "[::]",
                         "localhost.evil.example", "", "::1", "127.0.0.1:47801 evil"})
    EXPECT_FALSE(hosts.allows(no)) << no;
  // An address that came up after the list was read is found by reading it again; misses read
  // it at most once a second.
  const int before = reads;
  EXPECT_FALSE(hosts.allows("10.9.9.3"));
  EXPECT_FALSE(hosts.allows("10.9.9.4"));
  // Zero reads is fine too: the refusals in the loop above may have used up the current second's
  // read.
  EXPECT_LE(reads - before, 1);
}

TEST(HostCheck, TheTokenAPeerPresents) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> want;
  } cases[] = {
      {{{"X-QYX-Token", " abc "}}, "abc"},
      {{{"Authorization", "Bearer abc"}}, "abc"},
      {{{"authorization", "bearer   abc "}}, "abc"},
      {{{"Authorization", "Basic abc"}}, std::nullopt},
      {{{"Authorization", "Bearer "}}, std::nullopt},
      {{{"X-QYX-Token", ""}, {"Authorization", "Bearer b"}}, "b"},
      {{}, std::nullopt},
  };
  // Header name and scheme ignore case, spaces around the value go, and an empty X-QYX-Token falls
  // back to Authorization instead of ending the search.
  for (const auto& c : cases) {
    auto req = net::make_request("GET", "/api/chats");
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    auto got = net::presented_token(req);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want);
  }
}
