// qyx-client's start-up: settings, the single-instance rule, the server check, the worker
// threads, then the window on the main thread.
#pragma once

namespace qyx::client::app {

// Runs the client; the process's exit code: 2 when another program holds the UI port, else 0.
int client_main();

}  // namespace qyx::client::app
