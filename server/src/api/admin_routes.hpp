// Admin views of the operations API.
#pragma once
#include <nlohmann/json.hpp>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// The admin view of desktop clients: {"clients": {id: record}, "profiles": [names in store order]}.
nlohmann::json client_access_json();

// GET /admin: the operator's page, built into the server.
net::Response handle_get_admin_page(const AppState&, net::Request&);
// The page's icon, which a browser asks for at /favicon.ico.
net::Response handle_get_admin_icon(const AppState&, net::Request&);
net::Response handle_list_admin_clients(const AppState&, net::Request&);
// POST /api/client/register: records the caller's contact; {access, available, client, ok}.
net::Response handle_register_client(const AppState&, net::Request&);
// POST /api/admin/access {client, llm_profiles}: the admin view after the change; 500 with the
// write's error when the registry could not be saved.
net::Response handle_set_client_access(const AppState&, net::Request&);

}  // namespace qyx::api
