/*
 * Filters client messages by level, then writes each accepted one to standard error and to a
 * rotating log file in the user's documents folder. The threshold is read from QYX_LOG on each
 * call, so a change applies to the next message. Calling append_diag_log directly skips the level
 * filter.
 */
#include "app/client_log.hpp"

#include <cstdio>
#include <string>
#include <system_error>

#include "common/core/env.hpp"
#include "common/core/log_file.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/platform/paths.hpp"

namespace qyx::client::app {

namespace fs = std::filesystem;

int log_level_rank(std::string_view word) {
  const std::string w = core::ascii_lower(word);
  if (w == "error") return 1;
  if (w == "warn") return 2;
  if (w == "debug") return 4;
  // Unknown words rank as info, so a misspelt QYX_LOG behaves like the default.
  return 3;
}

fs::path user_documents_dir() {
  if (auto docs = platform::documents_dir()) return *docs;
  // The error_code overload reports failure without throwing, leaving /tmp as the last resort.
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

void append_diag_log(std::string_view text) {
  const fs::path dir = user_documents_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string line = "[" + std::to_string(core::unix_seconds()) + "] ";
  line.append(text);
  core::append_log_line({.path = dir / "qyx_agent.log",
                         .rotate_bytes = kDiagLogRotateBytes,
                         .copies = kDiagLogCopies,
                         .lock_rotation = true},
                        line);
}

void write_client_log(std::string_view level, std::string_view message) {
  const auto threshold = core::env_get("QYX_LOG");
  // A higher rank is less severe: under the default threshold 3, debug (4) is dropped and warn (2)
  // passes.
  if (log_level_rank(level) > log_level_rank(threshold.value_or("info"))) return;
  std::string text(level);
  text.append(" ").append(message);
  // One write, so lines of concurrent threads stay whole; without standard error it is lost.
  const std::string line = "[qyx-client] " + core::redact_secrets(text) + "\n";
  (void)!std::fwrite(line.data(), 1, line.size(), stderr);
  append_diag_log(text);
}

}  // namespace qyx::client::app
