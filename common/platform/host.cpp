#include "common/platform/host.hpp"

#include <unistd.h>

#include <climits>

#include "common/core/env.hpp"

namespace qyx::platform {

std::string host_name() {
  if (auto v = core::env_get("COMPUTERNAME")) return *v;
  return system_host_name().value_or("host");
}

std::optional<std::string> system_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

std::size_t processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 4;
}

}  // namespace qyx::platform
