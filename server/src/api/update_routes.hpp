// The update routes: the status the page polls and the check it asks for.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// GET /api/update/status: always 200 with the update status view.
net::Response handle_update_status(const AppState&, net::Request&);
// POST /api/update/check: runs one check to its end (download included), then 200 with the view.
net::Response handle_update_check(const AppState&, net::Request&);

}  // namespace qyx::api
