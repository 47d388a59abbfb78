// The update routes: the status the page polls, the check it asks for, the install on the user's
// OK and the restart of both programs afterwards.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// GET /api/update/status: always 200 with the update status view.
net::Response handle_update_status(const AppState&, net::Request&);
// POST /api/update/check: runs one check to its end (download included), then 200 with the view.
net::Response handle_update_check(const AppState&, net::Request&);
// POST /api/update/apply: installs the staged release; 200 with the view or the error.
net::Response handle_update_apply(const AppState&, net::Request&);
// POST /api/update/restart: loopback peers only; starts the detached restart helper.
net::Response handle_update_restart(const AppState&, net::Request&);

}  // namespace qyx::api
