// The local code search the pack tool `code_search` hands its call to: the tool's arguments and
// the chat's project folder in, one JSON value out, never a failure. Not built yet: every call
// answers that the search is not available.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string_view>

#include "hub/hub_dispatch.hpp"

namespace qyx::search {

nlohmann::json code_search(const hub::HubDispatchPtr& hub, const nlohmann::json& args, std::string_view project,
                           std::stop_token stop);

}  // namespace qyx::search
