/*
 * Writes the escape sequence that titles a terminal, flushing so it shows at once and skipping
 * redirected output.
 */
#include "common/platform/console.hpp"

#include <unistd.h>

#include <cstdio>

namespace qyx::platform {

bool set_console_title(const std::string& title) {
  if (!::isatty(STDOUT_FILENO)) return false;
  std::string seq = "\033]0;" + title + "\007";
  std::fwrite(seq.data(), 1, seq.size(), stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace qyx::platform
