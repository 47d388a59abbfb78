// What the local jobs use of the client's MCP host: adding servers to its configuration, the
// tools catalogue and tool calls.
#pragma once
#include <expected>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::client::mcp {

// One entry of the client's mcp_servers.json.
struct ServerCfg {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::string transport;
  std::map<std::string, std::string> headers;
  std::string oauth_token_url;
  std::string oauth_client_id;
  std::string oauth_client_secret;
  std::string oauth_scope;
  std::string oauth_auth_url;
  std::string oauth_redirect_uri;
  bool enabled = true;
  std::string note;
};

// Saves an HTTP entry under its name (else its trimmed url, else the derived name), replacing
// every entry of that name at the end of the list; the saved name or the save's error.
std::expected<std::string, std::string> add_mcp_http_server(const ServerCfg& cfg);
// Updates the first entry of the name (trimmed, else derived from the command line) or appends
// one; the saved name or the save's error.
std::expected<std::string, std::string> add_mcp_stdio_server(const std::string& name, const std::string& command,
                                                             const std::vector<std::string>& args,
                                                             const std::map<std::string, std::string>& env,
                                                             bool enabled);
// For a plugin's set-up: adds or updates the entry as add_mcp_stdio_server (no url) or
// add_mcp_http_server (a url) do, and notes it as the plugin's with the program it runs, in
// mcp_plugin_servers.json beside the list. Refused, changing nothing, when an entry of that name
// is there that is not the plugin's (the user's own, or another plugin's): the saved name or why.
std::expected<std::string, std::string> add_plugin_mcp_server(const std::string& plugin, ServerCfg cfg);
// For a plugin's removal: the entries of `names` that are still the plugin's (noted by it and
// running the program it noted) go, with their notes; an entry the user put under such a name is
// kept. A list that does not read is left as it is and the removal fails.
struct PluginServersRemoval {
  std::vector<std::string> removed;
  std::vector<std::string> kept;
};
std::expected<PluginServersRemoval, std::string> remove_plugin_mcp_servers(const std::string& plugin,
                                                                           const std::vector<std::string>& names);
// Drops the cached catalogue so that the next read loads it afresh. Never fails.
void invalidate_mcp_catalog();
// The tools catalogue ({"loading", "servers"}).
nlohmann::json get_mcp_catalog();
// The result of one tool call, or an object with "error".
nlohmann::json mcp_call_tool(const std::string& server, const std::string& tool, const nlohmann::json& arguments);

}  // namespace qyx::client::mcp
