// GET and POST /api/chats/{id}/llm: which endpoint a chat uses (automatic, a stored profile's
// copy, or its own configuration over a base), and the profiles the calling desktop client may
// pick. The per-client list narrows what the page offers; it is not an access control.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// The chat's own configuration laid over `base` (a profile's JSON form or {}): apiBase stored
// normalised; a blank apiKey keeps the base's key, and a config without apiKey inherits it,
// only while the normalised base stays the same; every other key replaces the base's. A
// config that is not a non-empty object leaves the base as it is.
nlohmann::json merge_llm_config(nlohmann::json base, const nlohmann::json& config);

net::Response handle_get_chat_llm(const AppState& state, net::Request& req);
net::Response handle_set_chat_llm(const AppState& state, net::Request& req);

}  // namespace qyx::api
