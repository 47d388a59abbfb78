// The routes of the server's own MCP list (mcp_servers.json): show, add, change, remove and
// import entries, and list or call one server's tools, each request with a child of its own
// that is ended before the answer.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// GET /api/mcp/servers: {"servers": [entries]}.
net::Response handle_list_mcp_servers(const AppState&, net::Request& req);
// POST /api/mcp/servers {name, command, args?}: adds or replaces the entry; {"ok", "servers": n}.
net::Response handle_add_mcp_server(const AppState&, net::Request& req);
// PATCH /api/mcp/servers/{name} {command?, args?, env?}: {"ok", "server": entry}.
net::Response handle_update_mcp_server(const AppState&, net::Request& req);
// DELETE /api/mcp/servers/{name}: drops every entry of the name; {"ok", "servers": n}.
net::Response handle_delete_mcp_server(const AppState&, net::Request& req);
// POST /api/mcp/import {text}: {"ok", "added": [names]}.
net::Response handle_import_mcp_servers(const AppState&, net::Request& req);
// GET /api/mcp/tools?server=..: {"server", "tools"}.
net::Response handle_list_mcp_tools(const AppState&, net::Request& req);
// POST /api/mcp/call {server, tool, arguments?}: {"ok", "result"}.
net::Response handle_mcp_call(const AppState&, net::Request& req);

}  // namespace qyx::api
