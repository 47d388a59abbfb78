// Absolute URLs: parsing, resolving a reference against a base, and the origin they belong to.
// libcurl's URL API stays behind this header.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace qyx::net {

struct Url {
  std::string text;    // the normalised URL
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // the scheme's default when the URL names none
};

// An absolute URL with a scheme and a host; the failure is the parser's text.
std::expected<Url, std::string> parse_url(std::string_view text);

// `reference` (absolute, or relative such as "/messages?sid=1") resolved against `base`.
std::expected<Url, std::string> resolve_url(std::string_view base, std::string_view reference);

// Scheme, host and port equal: where credentials meant for one may go.
inline bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace qyx::net
