// The plugin routes: the installed plugins, their audit log and registry, installing from a
// folder, a link or the registry, and the way back in for a plugin's daemon (a message sent as
// the user's next one in a chat, answered with the assistant's reply once the turn has ended).
#pragma once
#include <string>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"
#include "llm/turn_event.hpp"

namespace qyx::api {

// GET /api/plugins: {"plugins": [...]}.
net::Response handle_list_plugins(const AppState&, net::Request& req);
// GET /api/plugins/switched_off: {"switched_off": [...]}, the installed plugins that are off, as
// the chat's plugin list gives them: the plugins pane lists them without a chat.
net::Response handle_list_switched_off_plugins(const AppState&, net::Request& req);
// POST /api/plugins/reload: {"ok": true, "plugins": [...]}, a fresh reading of the folders.
net::Response handle_reload_plugins(const AppState&, net::Request& req);
// GET /api/plugins/audit: {"items": [...]}, the last 200 lines newest first.
net::Response handle_get_plugin_audit(const AppState&, net::Request& req);
// GET /api/plugins/registry: {"items": [...]}.
net::Response handle_get_plugin_registry(const AppState&, net::Request& req);
// POST /api/plugins/install {target, sha256?, signature?, link?, allow_unsigned?}.
net::Response handle_install_plugin(const AppState& state, net::Request& req);
// POST /api/plugins/install_registry {id}.
net::Response handle_install_registry_plugin(const AppState& state, net::Request& req);
// POST /api/plugins/enable {id, enabled}: the user switches an installed plugin on or off; on
// sets up what its install left to the switch-on (a plugin the model installed).
net::Response handle_switch_plugin(const AppState& state, net::Request& req);
// POST /api/plugins/remove {id}: the user removes an installed plugin.
net::Response handle_remove_plugin(const AppState& state, net::Request& req);
// POST /api/plugins/inject {plugin_id, chat_id?, message} with the header x-qyx-plugin-token.
net::Response handle_plugin_inject(const AppState& state, net::Request& req);

// The answer text of a turn's events: the `content` of its `text` events, read until the first
// `done` or `terminal` event or the end of the stream.
std::string read_turn_reply(llm::EventReceiver& events);

}  // namespace qyx::api
