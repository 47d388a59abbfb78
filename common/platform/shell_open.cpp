#include "common/platform/shell_open.hpp"

#include <unistd.h>

#include "common/proc/process.hpp"

namespace qyx::platform {

std::expected<void, std::string> shell_open(const std::string& text, std::chrono::milliseconds early_exit) {
  proc::SpawnOptions so;
  so.argv = {"xdg-open", text};
  so.in = so.out = so.err = proc::Io::Null;
  // Its own session: the terminal's signals to the client never reach the opened program.
  so.new_session = true;
  auto child = proc::Child::spawn(so);
  if (!child) return std::unexpected("xdg-open: " + child.error());
  if (auto code = (*child)->wait_for(early_exit); code && *code != 0)
    return std::unexpected("xdg-open: exit status " + std::to_string(*code));
  // What the opener started (a browser in its process group) must outlive it: no tree kill.
  (*child)->release();
  return {};
}

}  // namespace qyx::platform
