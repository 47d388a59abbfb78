/*
 * Parses the Origin of a request, judges whether its host is local, and wraps the handler chain in
 * a layer that acts on the verdict. A refused origin or an OPTIONS request is answered in the
 * layer itself; other requests go on to the next handler, and the CORS fields are put on its
 * answer afterwards. The check is replaceable, with is_allowed_origin as the fallback.
 */
#include "common/net/cors.hpp"

#include <string>

#include "common/net/ip_ranges.hpp"
#include "common/platform/host.hpp"

namespace qyx::net {

namespace {

constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// Checks the range as well as the digits: "65535" passes, "65536" and an empty text do not. Five
// digits at most keep v from overflowing.
bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

// The accepted text is echoed into an answer's header, hence the narrow character set and the
// length limit.
bool is_method_token(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

std::optional<OriginParts> parse_origin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  auto scheme = origin.substr(0, sep);
  OriginParts parts;
  if (iequals(scheme, "https")) parts.https = true;
  else if (!iequals(scheme, "http")) return std::nullopt;
  auto rest = origin.substr(sep + 3);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;

  std::string_view host, port;
  bool bracketed = rest.front() == '[';
  if (bracketed) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (!all_digits(port)) return std::nullopt;
    }
  } else {
    auto colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (!all_digits(port)) return std::nullopt;
    }
  }
  // A percent sign would mean an IPv6 zone or an escaped character, and neither is decoded here.
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  parts.host = std::string(host);
  parts.bracketed = bracketed;
  // stoul cannot throw at this point, because all_digits has accepted every port that is not
  // empty.
  parts.port = port.empty() ? (parts.https ? 443 : 80) : static_cast<std::uint16_t>(std::stoul(std::string(port)));
  if (bracketed) {
    auto ip = parse_ip(host);
    if (!ip || !ip->v6) return std::nullopt;
  }
  return parts;
}

bool is_allowed_origin(std::string_view origin) {
  auto parts = parse_origin(origin);
  if (!parts) return false;
  if (!parts->bracketed && iequals(parts->host, "localhost")) return true;
  auto ip = parse_ip(parts->host);
  // An IPv6 address must have come in brackets and an IPv4 address without them.
  if (!ip || ip->v6 != parts->bracketed) return false;
  return is_local_network(*ip);
}

// An address is compared with loopback and the interfaces only; the machine's host name is looked
// up just for hosts that are not addresses.
bool names_this_machine(const OriginParts& origin) {
  if (!origin.bracketed && iequals(origin.host, "localhost")) return true;
  if (auto ip = parse_ip(origin.host)) {
    if (ip->v6 != origin.bracketed) return false;
    if (is_loopback(*ip)) return true;
    for (const std::string& a : platform::interface_addresses())
      if (auto own = parse_ip(a); own && *own == *ip) return true;
    return false;
  }
  if (origin.bracketed) return false;
  auto own = platform::system_host_name();
  return own && iequals(*own, origin.host);
}

Layer cors_layer(OriginCheck allowed) {
  if (!allowed) allowed = [](const Request&, std::string_view origin) { return is_allowed_origin(origin); };
  return [allowed = std::move(allowed)](Request& req, Next next) -> Response {
    std::optional<std::string> origin;
    // Copied, because the value is needed again after next has had the request.
    if (auto o = req.header("Origin")) origin = std::string(*o);
    // The 403 carries no Access-Control-Allow-Origin, so a browser keeps even this text from the
    // page.
    if (origin && !allowed(req, *origin)) {
      auto res = Response::text(403, "origin not allowed");
      res.headers.add("Vary", kVary);
      return res;
    }
    Response res;
    // Applies without an Origin too, so a handler's own OPTIONS route behind this layer is not
    // reached.
    if (req.method == "OPTIONS") {
      res = Response::empty(200);
      auto method = req.header("Access-Control-Request-Method");
      res.headers.set("Access-Control-Allow-Methods",
                      method && is_method_token(*method) ? std::string(*method) : std::string("*"));
      auto headers = req.header("Access-Control-Request-Headers");
      // Echoing the list covers Authorization too, which a "*" would not.
      res.headers.set("Access-Control-Allow-Headers",
                      headers && !headers->empty() ? std::string(*headers) : std::string("*"));
    } else {
      res = next(req);
    }
    // set replaces a value the handler gave, since a browser rejects two of them; Vary is added,
    // so the handler's own Vary fields stay.
    if (origin) res.headers.set("Access-Control-Allow-Origin", *origin);
    res.headers.add("Vary", kVary);
    return res;
  };
}

}  // namespace qyx::net
