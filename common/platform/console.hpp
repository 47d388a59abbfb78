// The console window of a program: on a terminal, its title.
#pragma once
#include <string>

namespace qyx::platform {

// Sets the terminal's title (OSC 0) when standard output is a terminal; otherwise does nothing.
// Returns whether a title was written.
bool set_console_title(const std::string& title);

}  // namespace qyx::platform
