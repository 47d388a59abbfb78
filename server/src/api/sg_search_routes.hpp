// GET /api/sg/search: the web UI's cross-repository search, through the configured Sourcegraph
// instance, else the local zoekt server. Outside failures are answered inside the JSON with 200.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_sg_search(const AppState& state, net::Request& req);

}  // namespace qyx::api
