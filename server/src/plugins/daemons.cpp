#include "plugins/daemons.hpp"

namespace qyx::plugins {

void supervise_plugin_daemons() {}

}  // namespace qyx::plugins
