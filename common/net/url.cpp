/*
 * Runs URL text through libcurl's URL parser and copies the pieces into a Url. Both entry points
 * own a parser handle for the length of the call, load it, and let read() collect the parts; a
 * failure at either step comes back as text.
 */
#include "common/net/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "common/core/strings.hpp"

namespace qyx::net {

namespace {

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* p = nullptr;
  // A part the URL lacks becomes an empty string, which is how read() notices a missing host.
  if (curl_url_get(u, which, &p, flags) != CURLUE_OK || !p) return "";
  std::string out(p);
  curl_free(p);
  return out;
}

std::expected<Url, std::string> read(CURLU* u) {
  Url url;
  url.text = part(u, CURLUPART_URL);
  url.scheme = core::ascii_lower(part(u, CURLUPART_SCHEME));
  url.host = core::ascii_lower(part(u, CURLUPART_HOST));
  url.port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (url.host.empty()) return std::unexpected(std::string("No host part in the URL"));
  return url;
}

// Only absolute URLs with a scheme are taken; "h/x" is no URL here.
constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  Handle u(curl_url(), &curl_url_cleanup);
  if (!u) return std::unexpected(std::string("out of memory"));
  const std::string s(text);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), kFlags); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  return read(u.get());
}

// An absolute reference replaces the base entirely, so the result may belong to another origin
// than the base.
std::expected<Url, std::string> resolve_url(std::string_view base, std::string_view reference) {
  Handle u(curl_url(), &curl_url_cleanup);
  if (!u) return std::unexpected(std::string("out of memory"));
  const std::string b(base), r(reference);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), kFlags); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  // Set on a handle that holds a URL, a relative reference is resolved against it.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), kFlags); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  return read(u.get());
}

}  // namespace qyx::net
