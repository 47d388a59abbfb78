// The text a failed file or process operation reports to users: the system's message for the
// error number followed by " (os error N)", the same wording everywhere in the client.
#pragma once
#include <string>
#include <system_error>

namespace qyx::core {

// "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int errnum);
// The same for an error code of the system category (as std::filesystem reports them).
std::string os_error_text(const std::error_code& ec);

}  // namespace qyx::core
