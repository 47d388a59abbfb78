// What plugin removals could not take off the desktop client for want of a connected one: kept
// in takedowns.json of the plugins folder, and asked of each client that polls afterwards (once
// per poller) until a client answers that it had those entries (removed, or kept as the user's).
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "hub/hub_dispatch.hpp"

namespace qyx::plugins {

// Keeps the client job `kind` ("local_mcp_remove" or "local_tool_remove") of `plugin`'s `names`
// for the next client. Failure: the write's text.
std::expected<void, std::string> keep_left_takedown(const std::string& plugin, std::string_view kind,
                                                    const std::vector<std::string>& names);
// Whether any is kept (one look at the file).
bool takedowns_pending();
// Asks the client behind `hub` (the poller `poller`) for every kept job it was not asked yet, and
// drops the names its answers settle. Waits for its jobs.
void take_down_left_on(const hub::HubDispatchPtr& hub, const std::string& poller, std::stop_token stop = {});
// The same on a thread of its own, unless one runs already; for the poll route, which must not
// wait for it.
void start_taking_down_left(hub::HubDispatchPtr hub, std::string poller);

}  // namespace qyx::plugins
