// The machine as the programs name and size it: the computer name (COMPUTERNAME on the
// programs' first platform) and the number of processors (GetSystemInfo there).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qyx::platform {

// $COMPUTERNAME when it is set (an empty value stays empty), else gethostname(), else "host".
std::string host_name();
// The system's own host name (gethostname), whatever COMPUTERNAME says; nothing when unset.
std::optional<std::string> system_host_name();

// Every address of the machine's network interfaces (getifaddrs), IPv4 and IPv6, in their usual
// text form without a zone; empty when the system cannot list them.
std::vector<std::string> interface_addresses();

// The processors online (sysconf), or 4 when the system reports none.
std::size_t processor_count();

}  // namespace qyx::platform
