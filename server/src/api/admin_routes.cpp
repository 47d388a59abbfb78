#include "api/admin_routes.hpp"

#include "llm/profile_store.hpp"
#include "ops/client_access.hpp"

namespace qyx::api {

using nlohmann::json;

json client_access_json() {
  json clients = json::object();
  for (auto& [id, a] : ops::load_client_access()) clients[id] = ops::client_access_to_json(a);
  json profiles = json::array();
  for (auto& p : llm::load_llm_profiles().profiles) profiles.push_back(p.name);
  return json{{"clients", std::move(clients)}, {"profiles", std::move(profiles)}};
}

net::Response handle_list_admin_clients(const AppState&, net::Request&) {
  return net::Response::json(200, client_access_json());
}

}  // namespace qyx::api
