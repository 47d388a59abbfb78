// The server's one log writer: logs/server.log in the data folder (rotated above 5 MiB through
// five numbered copies) and a second copy in the file QYX_DIAG_LOG names. Credentials are masked
// before anything is written. Never fails its caller.
#pragma once
#include <string_view>

namespace qyx::base {

void diag_log(std::string_view level, std::string_view message);
void log_warn(std::string_view message);

inline constexpr unsigned long long kServerLogRotateBytes = 5'242'880;

}  // namespace qyx::base
