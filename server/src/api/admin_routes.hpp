// Admin views of the operations API.
#pragma once
#include <nlohmann/json.hpp>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// The admin view of desktop clients: {"clients": {id: record}, "profiles": [names in store order]}.
nlohmann::json client_access_json();

net::Response handle_list_admin_clients(const AppState&, net::Request&);

}  // namespace qyx::api
