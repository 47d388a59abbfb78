// Stand-in until the MCP host is built: nothing is configured, no server runs.
#include "mcp/mcp_host.hpp"

namespace qyx::client::mcp {

namespace {
std::string not_yet(const char* job) { return std::string(job) + ": not available in this build yet"; }
}  // namespace

std::expected<std::string, std::string> add_mcp_http_server(const ServerCfg&) {
  return std::unexpected(not_yet("local_mcp_add"));
}

std::expected<std::string, std::string> add_mcp_stdio_server(const std::string&, const std::string&,
                                                             const std::vector<std::string>&,
                                                             const std::map<std::string, std::string>&, bool) {
  return std::unexpected(not_yet("local_mcp_add"));
}

void invalidate_mcp_catalog() {}

nlohmann::json get_mcp_catalog() { return {{"loading", false}, {"servers", nlohmann::json::array()}}; }

nlohmann::json mcp_call_tool(const std::string&, const std::string&, const nlohmann::json&) {
  return {{"error", not_yet("local_mcp_call")}};
}

}  // namespace qyx::client::mcp
