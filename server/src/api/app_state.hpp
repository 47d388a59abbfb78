// The state every API handler receives: four shared handles, copied, never what they point to;
// and the process start instant health reports uptime from.
#pragma once
#include <chrono>
#include <optional>

#include "hub/client_registry.hpp"
#include "hub/hub_dispatch.hpp"
#include "runner/generation_registry.hpp"
#include "store/chat_store.hpp"

namespace qyx::api {

struct AppState {
  store::ChatStorePtr store;
  hub::ClientRegistryPtr clients;
  runner::GenerationRegistryPtr generations;
  hub::HubDispatchPtr hub;  // the desktop clients' jobs; null while no hub is running
};

// The process start instant, set once during start-up; health reports uptime from it.
void mark_process_start();
std::optional<std::chrono::steady_clock::time_point> process_start();

}  // namespace qyx::api
