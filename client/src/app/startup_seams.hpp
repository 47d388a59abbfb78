// What start-up needs of areas that arrive later, each behind one small function: the MCP
// host's configuration count and the agent-poller supervisor. Each stand-in does the least its
// caller relies on. The crash hook and the logs come from the client's logging.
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
// The agent-poller supervisor's thread body: waits until stopped.
void pollers_supervisor(std::string server_url, std::stop_token stop);

}  // namespace qyx::client::app
