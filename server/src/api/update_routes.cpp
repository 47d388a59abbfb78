#include "api/update_routes.hpp"

#include "update/update_check.hpp"
#include "update/update_state.hpp"

namespace qyx::api {

net::Response handle_update_status(const AppState&, net::Request&) {
  return net::Response::json(200, update::update_status_json());
}

net::Response handle_update_check(const AppState&, net::Request&) {
  return net::Response::json(200, update::check_and_stage_update());
}

}  // namespace qyx::api
