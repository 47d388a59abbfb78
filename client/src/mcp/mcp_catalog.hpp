// The tools catalogue cache with its background refresh, and the rendering of a tool's result.
#pragma once
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "mcp/mcp_host.hpp"

namespace qyx::client::mcp {

// The entry of one server: its tools or the listing's failure; never fails.
nlohmann::json mcp_list_tools(const ServerCfg& cfg);
nlohmann::json render_tool_result(const nlohmann::json& result);

// Tests only: the clock of the cache's age, and the listing limit (75 s).
void set_catalog_clock(std::function<std::chrono::steady_clock::time_point()> now);
void set_listing_limit(std::chrono::milliseconds limit);
// Tests only: whether a refresh runs now.
bool catalog_refreshing();

}  // namespace qyx::client::mcp
