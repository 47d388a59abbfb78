// The state every API handler receives: four shared handles, copied, never what they point to;
// and the process start instant health reports uptime from.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "hub/client_registry.hpp"
#include "hub/hub_dispatch.hpp"
#include "runner/generation_registry.hpp"
#include "store/chat_store.hpp"

namespace qyx::net {
struct Request;
}

namespace qyx::api {

struct AppState {
  store::ChatStorePtr store;
  hub::ClientRegistryPtr clients;
  runner::GenerationRegistryPtr generations;
  hub::HubDispatchPtr hub;  // the desktop clients' jobs; null while no hub is running
};

// The desktop client a request names in X-QYX-Client (trimmed, visible ASCII); empty when it
// names none. The page sends the id of the client that served it; polls send their client's.
std::string request_client(const net::Request& req);
// The state's hub bound to that client (its jobs go to that client's machine alone; a request
// that names none gets a client of this machine).
hub::HubDispatchPtr hub_for(const AppState& state, const net::Request& req);

// The process start instant, set once during start-up; health reports uptime from it.
void mark_process_start();
std::optional<std::chrono::steady_clock::time_point> process_start();

}  // namespace qyx::api
