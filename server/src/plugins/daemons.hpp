// Keeps the daemons of enabled plugins running.
#pragma once

namespace qyx::plugins {

// Starts the supervision in the background and returns; no plugin is installed yet.
void supervise_plugin_daemons();

}  // namespace qyx::plugins
