// POST /api/support/report: builds the support archive and names it.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// 200 with the report's path, size and entries; 500 with the failure as plain text.
net::Response handle_support_report(const AppState&, net::Request&);

}  // namespace qyx::api
