// What start-up needs of areas that arrive later, behind one small function: the MCP host's
// configuration count, as a stand-in doing the least its caller relies on. The crash hook and the logs come from the client's logging.
#pragma once
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/client_log.hpp"
#include "app/crash_log.hpp"

namespace qyx::client::app {

// The number of entries of the client's MCP configuration; a missing or unreadable file is 0
// and nothing is written.
std::size_t load_mcp_servers_count();

}  // namespace qyx::client::app
