#include "api/admin_routes.hpp"

#include "app/service_base.hpp"

namespace qyx::api {

net::Response handle_list_admin_clients(const app::AppState&, net::Request&) {
  return net::Response::json(200, app::client_access_json());
}

}  // namespace qyx::api
