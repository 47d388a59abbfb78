/*
 * Decides whether a request's Host names this server, and picks out the token the request carries.
 * Configured names and incoming Host values go through the same normalisation, so matching them is
 * plain string equality. The allow list tries its cheap tests first and turns to the machine's
 * interface addresses only for a host that is itself an address. Names stay fixed after
 * construction; the address cache changes under a mutex.
 */
#include "common/net/access_check.hpp"

#include <algorithm>

#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/net/ip_ranges.hpp"
#include "common/platform/host.hpp"

namespace qyx::net {

namespace {

// The length limit refuses zero-padded ports such as "000080", whatever their value.
bool is_port(std::string_view s) { return s.size() <= 5 && core::parse_unsigned(s, 65535, false).has_value(); }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// A name, or an address in its one usual text form, so that two spellings of one address meet.
std::optional<std::string> normal_host(std::string_view host, bool bracketed) {
  if (bracketed) {
    auto ip = parse_ip(host);
    if (!ip || !ip->v6) return std::nullopt;
    return format_ip(*ip);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || !std::all_of(host.begin(), host.end(), is_name_char)) return std::nullopt;
  if (auto ip = parse_ip(host)) return format_ip(*ip);
  return core::ascii_lower(host);
}

// Expects a host already normalised by host_of_authority; the exact comparison relies on its
// lower-casing.
bool always_allowed(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = parse_ip(host);
  return ip && is_loopback(*ip);
}

}  // namespace

std::optional<std::string> host_of_authority(std::string_view authority) {
  std::string_view a = core::trim(authority);
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto rest = a.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return std::nullopt;
    return normal_host(a.substr(1, close - 1), true);
  }
  // Splitting at the first colon is what turns away a bare IPv6 address: "::1" would leave an
  // empty name.
  auto colon = a.find(':');
  if (colon != std::string_view::npos && !is_port(a.substr(colon + 1))) return std::nullopt;
  return normal_host(a.substr(0, colon), false);
}

HostAllowList::HostAllowList(const std::vector<std::string>& names, AddressSource addresses)
    : source_(std::move(addresses)) {
  for (const auto& n : names) {
    // A port in an entry is dropped, so "box:8080" admits "box" on every port; an entry that is
    // neither address nor host is skipped silently.
    if (auto ip = parse_ip(core::trim(n))) names_.push_back(format_ip(*ip));  // a bare IPv6 address too
    else if (auto h = host_of_authority(n)) names_.push_back(*h);
  }
}

namespace {

// The two names nearly every request of this machine carries, told without parsing an address.
bool plain_loopback_name(std::string_view field) {
  // False refuses nothing, it only sends allows down the full path. What follows the name must be
  // empty or a port, so "localhost.example" does not match here.
  std::string_view a = core::trim(field);
  for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (!a.starts_with(name)) continue;
    std::string_view rest = a.substr(name.size());
    if (rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)))) return true;
  }
  return false;
}

}  // namespace

bool HostAllowList::allows(std::string_view host_field) const {
  if (plain_loopback_name(host_field)) return true;
  auto host = host_of_authority(host_field);
  if (!host) return false;
  if (always_allowed(*host)) return true;
  if (std::find(names_.begin(), names_.end(), *host) != names_.end()) return true;
  return parse_ip(*host) && known_address(*host);
}

// A hit is answered from the last reading whatever its age; only a miss may read again. The lock
// is held while the source runs, so other callers wait for that reading instead of starting their
// own.
bool HostAllowList::known_address(const std::string& host) const {
  if (!source_) return false;
  std::lock_guard lock(mutex_);
  auto listed = [&] { return std::find(addresses_.begin(), addresses_.end(), host) != addresses_.end(); };
  if (listed()) return true;
  const auto now = std::chrono::steady_clock::now();
  // The default time point means nothing was read yet, so the first miss reads at once.
  if (read_at_ != std::chrono::steady_clock::time_point{} && now - read_at_ < std::chrono::seconds(1)) return false;
  read_at_ = now;
  addresses_.clear();
  for (const auto& a : source_())
    if (auto ip = parse_ip(a)) addresses_.push_back(format_ip(*ip));
  return listed();
}

std::shared_ptr<const HostAllowList> own_host_allow_list() {
  std::vector<std::string> names;
  if (auto own = platform::system_host_name()) {
    names.push_back(*own);
    // The name the machine's own mDNS answers on the local network, which no web site can rebind.
    if (own->find('.') == std::string::npos) names.push_back(*own + ".local");
  }
  if (auto allowed = core::env_get("QYX_ALLOWED_HOSTS")) {
    std::string_view rest = *allowed;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = core::trim(rest.substr(0, comma));
      if (!item.empty()) names.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return std::make_shared<const HostAllowList>(names, platform::interface_addresses);
}

// The result is a view, not a copy, so it must not outlive the request's header text. A blank
// X-QYX-Token falls through to Authorization.
std::optional<std::string_view> presented_token(const Request& req) {
  if (auto t = req.header("X-QYX-Token")) {
    std::string_view v = core::trim(*t);
    if (!v.empty()) return v;
  }
  if (auto a = req.header("Authorization")) {
    std::string_view v = core::trim(*a);
    // The field is already trimmed, so "Bearer " with no token has shrunk to six characters and
    // fails the length test.
    if (v.size() > 7 && core::iequals(v.substr(0, 7), "bearer ")) {
      v = core::trim(v.substr(7));
      if (!v.empty()) return v;
    }
  }
  return std::nullopt;
}

}  // namespace qyx::net
