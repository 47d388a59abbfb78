#include "common/core/os_error.hpp"

#include <cstring>

namespace qyx::core {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in `buf`.
  const char* msg = ::strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace qyx::core
