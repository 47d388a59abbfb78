// Threads that watch optional local services, self-heal container services and the code indexes.
#pragma once
#include "store/chat_store.hpp"

namespace qyx::services {

// Each returns at once. The supervisors have nothing to watch yet.
void start_selfheal_thread();
void start_services_thread();

}  // namespace qyx::services
