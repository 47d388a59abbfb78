// What start-up needs of areas that arrive later, each behind one small function: the crash
// hook, the Documents folder and the diagnostic log of the client's logging, the MCP host's
// configuration count, and the agent-poller supervisor. Each stand-in does the least its caller
// relies on.
#pragma once
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace qyx::client::app {

// Records fatal failures of every thread; nothing yet.
void install_crash_hook();
// The user's Documents folder: qyx_agent.log and the crash log live there.
std::filesystem::path user_documents_dir();
// One line straight into the diagnostic log, qyx_agent.log in the Documents folder.
void append_diag_log(std::string_view line);
// The number of entries of the client's MCP configuration; a missing or unreadable file is 0
// and nothing is written.
std::size_t load_mcp_servers_count();
// The agent-poller supervisor's thread body: waits until stopped.
void pollers_supervisor(std::string server_url, std::stop_token stop);

}  // namespace qyx::client::app
