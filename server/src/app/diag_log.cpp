/*
 * Appends redacted lines to the server's log, rotating it by size, and copies them to a second
 * file when QYX_DIAG_LOG names one.
 */
#include "app/diag_log.hpp"

#include <mutex>
#include <string>

#include "app/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"

namespace qyx::app {

namespace {
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void diag_log(std::string_view level, std::string_view message) {
  std::string text = core::redact_secrets(message);
  // Held through the size check, the renames and both appends, so threads cannot rotate twice or
  // write between the steps.
  std::lock_guard lk(log_mutex());
  fs::path dir = resolve_data_dir() / "logs";
  if (!core::ensure_dir(dir)) return;
  fs::path log = dir / "server.log";
  std::error_code ec;
  auto size = fs::file_size(log, ec);
  // A log that does not exist yet sets `ec` and skips rotation.
  if (!ec && size > kServerLogRotateBytes) {
    // Goes from the oldest down, 4 to 5 first and 1 to 2 last, so each rename frees the next name;
    // the former server.log.5 is overwritten.
    for (int n = 4; n >= 1; --n) {
      fs::path from = dir / ("server.log." + std::to_string(n));
      if (fs::exists(from, ec)) fs::rename(from, dir / ("server.log." + std::to_string(n + 1)), ec);
    }
    fs::rename(log, dir / "server.log.1", ec);
  }
  std::string line = core::now_rfc3339() + " [" + std::string(level) + "] " + text + "\n";
  (void)core::append_file(log, line);
  if (auto shared = core::env_get("QYX_DIAG_LOG"); shared && !core::trim(*shared).empty()) {
    std::string sline = "[" + std::to_string(core::unix_seconds()) + "] [" + std::string(level) + "] " + text + "\n";
    (void)core::append_file(*shared, sline, 0644);
  }
}

}  // namespace qyx::app
