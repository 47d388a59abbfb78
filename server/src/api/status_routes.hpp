// Status views over what background parts keep: self-heal, semantic search, the embedding
// engine and its worker, and the restart of that worker.
#pragma once
#include <nlohmann/json.hpp>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// {configured, mode, model, note, url} of the embedding endpoint; its key is never shown.
nlohmann::json semantic_status_json();

net::Response handle_get_selfheal_status(const AppState&, net::Request&);
net::Response handle_get_semantic_status(const AppState&, net::Request&);
net::Response handle_get_embedding_status(const AppState&, net::Request&);
net::Response handle_restart_embedding(const AppState&, net::Request&);

}  // namespace qyx::api
