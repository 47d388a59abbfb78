/*
 * Asks the environment and the system for the machine's name, network addresses and processor
 * count. Nothing is kept between calls, so each answer is as fresh as the call; the name from the
 * environment wins over the one from the system.
 */
#include "common/platform/host.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>

#include "common/core/env.hpp"

namespace qyx::platform {

std::string host_name() {
  if (auto v = core::env_get("COMPUTERNAME")) return *v;
  return system_host_name().value_or("host");
}

std::optional<std::string> system_host_name() {
  // The call gets one byte less than the zeroed buffer holds, so the text is terminated even when
  // the name fills it.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null pointer here.
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = a->ifa_addr->sa_family;
    if (family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      // Other families, such as the link-layer entries, hold no IP address to print.
      continue;
    }
    if (text[0]) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::size_t processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 4;
}

}  // namespace qyx::platform
