/*
 * Answers status requests by asking the services that hold the state and wrapping their JSON in a
 * 200. The handlers read neither the app state nor the request, so nothing a caller sends changes
 * an answer.
 */
#include "api/status_routes.hpp"

#include "common/core/strings.hpp"
#include "embed/embed_client.hpp"
#include "embed/embed_worker.hpp"
#include "llm/embedding_detect.hpp"
#include "services/selfheal_status.hpp"

namespace qyx::api {

using nlohmann::json;

json semantic_status_json() {
  const auto s = llm::load_embedding_settings();
  // The trimmed URL alone decides the mode: a blank one means hash, and the saved model name then
  // gives way to hash-512.
  const bool on = !core::trim(s.url).empty();
  return json{{"configured", true},
              {"mode", on ? "embeddings" : "hash"},
              {"model", on ? s.model : std::string("hash-512")},
              {"url", s.url},
              {"note", on ? "" : "эмбеддинги недоступны — hashed lexical fallback"}};
}

net::Response handle_get_selfheal_status(const AppState&, net::Request&) {
  return net::Response::json(200, services::selfheal_status());
}

net::Response handle_get_semantic_status(const AppState&, net::Request&) {
  return net::Response::json(200, semantic_status_json());
}

net::Response handle_get_embedding_status(const AppState&, net::Request&) {
  return net::Response::json(200, embed::embed_worker_status());
}

net::Response handle_restart_embedding(const AppState&, net::Request&) {
  const bool ok = embed::restart_embedding_model();
  // Still a 200 when the restart failed, so callers must read ok; the status is taken after the
  // attempt.
  return net::Response::json(200, json{{"ok", ok}, {"status", embed::embed_worker_status()}});
}

}  // namespace qyx::api
