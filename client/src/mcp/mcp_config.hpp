// The client's list of MCP servers in mcp_servers.json of its data folder: reading (with the
// built-in default list on first use), writing, %NAME% expansion and the serialised changes.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_host.hpp"

namespace qyx::client::mcp {

// The list as the servers are started: command, args and env values expanded, secrets
// opened. An unreadable file is an empty list (the file stays); a missing one is replaced by
// the default list, which comes back unexpanded. Never fails.
std::vector<ServerCfg> load_mcp_servers();

// Why the file is there but does not read (naming it and the reader's reason); nothing when it
// reads or is absent.
std::optional<std::string> mcp_servers_file_problem();

// Writes the whole list (two-space pretty, every member, secrets sealed) atomically, 0600, in
// a 0700 folder. Callers that change the list go through change_mcp_servers instead.
std::expected<void, std::string> save_mcp_servers(const std::vector<ServerCfg>& list);

// One read-change-write of the list under the file's process-wide lock. The change sees the
// list as the file holds it (references unexpanded, secrets opened; the default list when
// there is no file; empty when the file is unreadable, which is then kept as
// mcp_servers.json.bad before the new list is written).
std::expected<void, std::string> change_mcp_servers(const std::function<void(std::vector<ServerCfg>&)>& change);

// %NAME% references replaced by the variables' values in one pass; an unset LOCALAPPDATA or
// APPDATA is the platform's folder for it, an unset QYX_REPOS is ~/repos; other unset names
// stay as written.
std::string expand_env_refs(std::string_view text);

}  // namespace qyx::client::mcp
