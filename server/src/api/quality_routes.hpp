// GET /api/quality/report: the quality report, built anew for the request.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_get_quality_report(const AppState& state, net::Request& req);

}  // namespace qyx::api
