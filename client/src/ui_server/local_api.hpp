// The local API for the user's machine on the UI port: symbol search, local tools, exec and
// the page's file manager.
#pragma once

#include "ui_server/ui_server.hpp"

namespace qyx::client::ui_server {

// Mounts GET /api/local/symbols, GET /api/local/tools, POST /api/local/tools/{name}/run,
// POST /api/local/exec, GET /api/local/fs, GET and POST /api/local/file, GET
// /api/local/preview, POST /api/local/mkdir, /api/local/delete and /api/local/rename.
void mount_local_api_routes(net::Router& router, const LocalApiState& state);

}  // namespace qyx::client::ui_server
