// Admin views of the operations API.
#pragma once
#include "app/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_list_admin_clients(const app::AppState&, net::Request&);

}  // namespace qyx::api
