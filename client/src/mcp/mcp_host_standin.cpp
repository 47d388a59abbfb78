// Stand-in until the MCP sessions are built: no catalogue, no tool calls.
#include "mcp/mcp_host.hpp"

namespace qyx::client::mcp {

namespace {
std::string not_yet(const char* job) { return std::string(job) + ": not available in this build yet"; }
}  // namespace

void invalidate_mcp_catalog() {}

nlohmann::json get_mcp_catalog() { return {{"loading", false}, {"servers", nlohmann::json::array()}}; }

nlohmann::json mcp_call_tool(const std::string&, const std::string&, const nlohmann::json&) {
  return {{"error", not_yet("local_mcp_call")}};
}

}  // namespace qyx::client::mcp
