/*
 * Picks the router's base URL in a fixed order: the environment setting, a listener on this
 * machine, the vendor's URL, then the local URL again as the last resort. Nothing is cached, so a
 * later call can answer differently.
 */
#include "llm/router_url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "base/version.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"

namespace qyx::llm {

namespace {

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Shows only that something accepts connections on the loopback port, not what it is; no data is
// sent.
bool local_router_listens() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(47900);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string resolve_router_url() {
  if (auto v = core::env_get("QYX_ROUTER_URL"); v && !core::trim(*v).empty()) {
    // A value of slashes alone becomes empty here and counts as unset.
    std::string url = without_trailing_slashes(*v);
    if (!url.empty()) return url;
  }
  if (local_router_listens()) return kLocalRouterUrl;
  std::string vendor = base::vendor_base_url();
  if (vendor.starts_with("http://") || vendor.starts_with("https://")) return without_trailing_slashes(vendor) + "/router";
  return kLocalRouterUrl;
}

}  // namespace qyx::llm
