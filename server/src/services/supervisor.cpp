#include "services/supervisor.hpp"

namespace qyx::services {

void start_selfheal_thread() {}
void start_services_thread() {}

}  // namespace qyx::services
