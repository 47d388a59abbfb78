/*
 * Hands update requests to the update module and wraps the view it returns in a 200, so success or
 * failure has to be read from the body. Check and apply run inside the request and both take the
 * update work's stop token, so a stop raised there reaches either one.
 */
#include "api/update_routes.hpp"

#include <unistd.h>

#include "common/core/env.hpp"
#include "common/platform/paths.hpp"
#include "update/update_apply.hpp"
#include "update/update_check.hpp"
#include "update/update_restart.hpp"
#include "update/update_state.hpp"

namespace qyx::api {

net::Response handle_update_status(const AppState&, net::Request&) {
  return net::Response::json(200, update::update_status_json());
}

net::Response handle_update_check(const AppState&, net::Request&) {
  return net::Response::json(200, update::check_and_stage_update(update::update_work_stop_token()));
}

net::Response handle_update_apply(const AppState&, net::Request&) {
  return net::Response::json(200, update::apply_update(platform::exe_path(), update::update_work_stop_token()));
}

net::Response handle_update_restart(const AppState&, net::Request& req) {
  update::RestartRequest r;
  // An unknown peer goes in as an empty address; whether to restart is decided in
  // restart_after_update.
  r.peer_ip = req.peer ? req.peer->ip : std::string();
  r.exe = platform::exe_path();
  r.client_pid = core::env_get("QYX_CLIENT_PID");
  r.server_pid = ::getpid();
  return net::Response::json(200, update::restart_after_update(r));
}

}  // namespace qyx::api
