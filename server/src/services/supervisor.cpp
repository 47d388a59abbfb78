#include "services/supervisor.hpp"

namespace qyx::services {

void start_selfheal_thread() {}
void start_services_thread() {}
void spawn_index_watchdog(store::ChatStorePtr) {}

}  // namespace qyx::services
