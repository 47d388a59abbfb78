// What a server checks of a request before it lets it in, beside the peer's address: the Host
// it names (a page of another site that a rebound DNS name led here names that site) and the
// access token a peer presents.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/http_server.hpp"

namespace qyx::net {

// The host of a Host field ("name", "name:port", "[v6]" or "[v6]:port"), lower-cased, without a
// final dot, an IPv6 literal without its brackets and an address in its usual text form.
// Nothing for anything else (a bare IPv6 address, a bad port, blanks or other signs in the name).
std::optional<std::string> host_of_authority(std::string_view authority);

// The names one server answers to: localhost, 127.0.0.0/8 and ::1 always; the names given (the
// machine's host names, the user's allowed names); the addresses of the machine's interfaces,
// read again (at most once a second) when a Host names an address not known yet, so one that
// came up after start is found. Thread-safe.
class HostAllowList {
 public:
  using AddressSource = std::function<std::vector<std::string>()>;
  HostAllowList(const std::vector<std::string>& names, AddressSource addresses);

  // Whether a Host field's value names this server, on any port.
  bool allows(std::string_view host_field) const;

 private:
  bool known_address(const std::string& host) const;

  std::vector<std::string> names_;
  AddressSource source_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> addresses_;
  mutable std::chrono::steady_clock::time_point read_at_{};
};

// The machine's own names and addresses (gethostname, its ".local" name, getifaddrs) and the
// comma-separated names of QYX_ALLOWED_HOSTS.
std::shared_ptr<const HostAllowList> own_host_allow_list();

// The token a request presents: X-QYX-Token, else "Authorization: Bearer <token>" (the scheme in
// any case); surrounding blanks dropped. Nothing when neither is there or the value is empty.
std::optional<std::string_view> presented_token(const Request& req);

}  // namespace qyx::net
