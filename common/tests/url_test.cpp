/*
 * Checks that parse_url accepts only absolute URLs and normalises them, that resolve_url joins a
 * reference to its base, and that same_origin compares the parsed scheme, host and port.
 */
#include "common/net/url.hpp"

#include <gtest/gtest.h>

using namespace qyx::net;

TEST(Url, ParsesAbsoluteUrlsOnly) {
  auto u = parse_url("HTTP://Example.COM/mcp?x=1");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, "80");
  EXPECT_EQ(parse_url("https://h:8443/").value().port, "8443");
  // The last two have a scheme but no usable host: one is empty, the other lacks its closing
  // bracket.
  for (const char* bad : {"", "/messages", "messages?sid=1", "http://", "http://[::1"})
    EXPECT_FALSE(parse_url(bad)) << bad;
  EXPECT_FALSE(parse_url("/messages").error().empty());
}

TEST(Url, ResolvesReferencesAndComparesOrigins) {
  struct Case {
    const char* base;
    const char* ref;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:5000/sse", "/messages?sid=1", "http://127.0.0.1:5000/messages?sid=1"},
      {"http://h:1/a/b/sse", "c?x", "http://h:1/a/b/c?x"},
      {"http://h:1/sse", "http://other:2/m", "http://other:2/m"},
      {"http://h:1/a/sse", "../m", "http://h:1/m"},
  };
  for (const auto& c : cases) {
    auto r = resolve_url(c.base, c.ref);
    ASSERT_TRUE(r) << c.ref << ": " << r.error();
    // For ../m, the base /a/sse first loses sse, then a, which leaves /m.
    EXPECT_EQ(r->text, c.url);
  }
  const auto a = parse_url("http://h/x").value();
  // Equal because the missing port reads as 80 and host case is folded; the paths differ without
  // effect.
  EXPECT_TRUE(same_origin(a, parse_url("http://H:80/y").value()));
  EXPECT_FALSE(same_origin(a, parse_url("https://h/x").value()));
  EXPECT_FALSE(same_origin(a, parse_url("http://h:81/x").value()));
  EXPECT_FALSE(same_origin(a, parse_url("http://g/x").value()));
}
