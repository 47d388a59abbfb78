// The name an MCP server gets from its command line when none is given: one rule for the
// client's and the server's server lists.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qyx::core {

// The first argument that looks like a package or path (not empty, not an option, holding "/",
// "-" or "@"), else the command; its last path segment without "mcp-server-" / "server-"
// prefixes, every character but letters, numbers and "_" as "-", dashes trimmed. When nothing
// is left, the command as given (possibly empty).
std::string derive_server_name(std::string_view command, const std::vector<std::string>& args);

}  // namespace qyx::core
