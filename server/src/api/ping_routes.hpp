// GET /api/ping: the light probe that tells a caller this server answers and what it can do.
#pragma once
#include <nlohmann/json.hpp>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// {"caps": {the four capability flags, all true}, "status": "ok", "version": this build's}.
nlohmann::json ping_json();

net::Response handle_get_ping(const AppState&, net::Request&);

}  // namespace qyx::api
