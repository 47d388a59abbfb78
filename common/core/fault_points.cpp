// The fault points of the crash-safe writers (see fault_points.hpp).
#include "common/core/fault_points.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::core {

void check_fault_point(std::string_view point) {
  const char* raw = std::getenv("QYX_FAULT_POINTS");
  if (!raw || !*raw) return;
  const std::string value(raw);
  if (!is_valid_utf8(value)) return;
  std::string_view rest = trim_unicode(value);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // Moving on before the item is tested lets the `continue` below skip an item without looping
    // forever on it.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (trim_unicode(item.substr(0, eq)) != point) continue;
    // Without this check a missing "=" would make eq + 1 wrap to 0, and the item's name would be
    // taken as its action.
    const std::string action =
        eq == std::string_view::npos ? std::string() : unicode_lower(trim_unicode(item.substr(eq + 1)));
    // _exit runs no destructors or exit handlers, so temporaries stay on disk as after a real
    // SIGKILL (137 = 128 + 9).
    if (action == "abort" || action == "kill") ::_exit(137);
    if (action == "panic") throw FaultPointPanic(std::string(point));
    // The loop goes on after the sleep, so "p=sleep,p=panic" stalls an hour at p, then throws.
    if (action == "sleep" || action == "hang") std::this_thread::sleep_for(std::chrono::seconds(3600));
  }
}

}  // namespace qyx::core
