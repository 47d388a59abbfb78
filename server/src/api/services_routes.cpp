/*
 * Turns requests from the services pane into calls on the services layer and sends its JSON back.
 * The restart and index routes share one body reader, whose refusal is returned before settings
 * are loaded or a script runs. A missing argument or a failed restart is still a 200 with ok
 * false, so a client must read the body, not the status code.
 */
#include "api/services_routes.hpp"

#include "services/service_restart.hpp"
#include "services/service_status.hpp"
#include "services/sg_index.hpp"

namespace qyx::api {

using nlohmann::json;

// Each type is tested before get, which would throw on a mismatch. {"name": null, "all": true}
// yields no name and all true, while {"name": 5} is a 422.
std::expected<ServiceReq, net::ErrorReply> extract_service_request(const net::Request& req) {
  auto body = net::json_value_body(req);
  if (!body) return std::unexpected(body.error());
  const auto refuse = [](const std::string& why) {
    return std::unexpected(net::error_reply(422, "Failed to deserialize the JSON body into the target type: " + why));
  };
  if (!body->is_object()) return refuse("invalid type: expected struct ServiceReq");
  ServiceReq r;
  if (auto it = body->find("name"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return refuse("name: invalid type: expected a string");
    r.name = it->get<std::string>();
  }
  if (auto it = body->find("all"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return refuse("all: invalid type: expected a boolean");
    r.all = it->get<bool>();
  }
  return r;
}

net::Response handle_get_services_status(const AppState&, net::Request&) {
  return net::Response::json(200, services::indexer_status_json());
}

net::Response handle_services_restart(const AppState&, net::Request& req) {
  auto body = extract_service_request(req);
  if (!body) return body.error();
  if (!body->name) return net::Response::json(200, json{{"ok", false}, {"error", "name required"}});
  const auto settings = services::load_services_settings();
  auto r = services::restart_service(*body->name, settings);
  json answer{{"service", *body->name}, {"ok", r.has_value()}};
  if (r)
    answer["action"] = *r;
  else
    answer["error"] = r.error();
  // Read after the restart attempt, so the document reflects its effect, and it is sent on failure
  // too.
  answer["status"] = services::indexer_status_json();
  return net::Response::json(200, answer);
}

net::Response handle_services_index(const AppState&, net::Request& req) {
  auto body = extract_service_request(req);
  if (!body) return body.error();
  // Comparing the optional with true refuses an absent value and false alike.
  if (body->all != true) return net::Response::json(200, json{{"ok", false}, {"error", "all=true required"}});
  return net::Response::json(200, services::run_index_script(services::load_services_settings()));
}

}  // namespace qyx::api
