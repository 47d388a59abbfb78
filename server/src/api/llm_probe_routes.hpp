// The two endpoint probes of the API: POST /api/llm/probe (models and context length of an
// endpoint given in the body) and POST /api/chats/{id}/llm/probe (the model list of a chat's
// endpoint, with the chat's saved key only while the base stays the same). Both answer 200
// with the outcome inside the JSON, and never a key.
#pragma once
#include <expected>
#include <string>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"
#include "common/net/json_body.hpp"

namespace qyx::api {

// The body of both probes; members absent from it stay empty.
struct LlmProbeReq {
  std::string apiBase;
  std::string apiKey;
};

// The body read into LlmProbeReq, or the refusal the JSON extraction answers (415, 400, 422).
std::expected<LlmProbeReq, net::ErrorReply> extract_llm_probe_req(const net::Request& req);

// POST /api/llm/probe. Reads and writes no cache.
net::Response handle_llm_probe(const AppState& state, net::Request& req);

// POST /api/chats/{id}/llm/probe. Changes nothing: neither the chat nor any profile.
net::Response handle_probe_chat_llm(const AppState& state, net::Request& req);

}  // namespace qyx::api
