#include "base/diag_log.hpp"

#include <mutex>
#include <string>

#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/log_file.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"

namespace qyx::base {

namespace {
// Held across both copies so they take lines in the same order, with stamps in that order.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void diag_log(std::string_view level, std::string_view message) {
  std::lock_guard lk(log_mutex());
  fs::path dir = server_logs_dir();
  if (!core::ensure_dir(dir)) return;
  // The server's own secrets (its access token) never reach a log, whatever a line quotes.
  const std::string text = core::mask_known_secrets(message);
  std::string line = core::now_rfc3339() + " [" + std::string(level) + "] " + text;
  // The embedding worker appends to and rotates the same file from its own process.
  core::append_log_line({.path = dir / "server.log", .rotate_bytes = kServerLogRotateBytes, .copies = 5,
                         .lock_rotation = true},
                        line);
  if (auto shared = core::env_get("QYX_DIAG_LOG"); shared && !core::trim(*shared).empty()) {
    std::string sline =
        "[" + std::to_string(core::unix_seconds()) + "] [" + std::string(level) + "] " + text;
    core::append_log_line({*shared, 0, 0, 0644}, sline);
  }
}

void log_warn(std::string_view message) { diag_log("WARN", message); }

}  // namespace qyx::base
