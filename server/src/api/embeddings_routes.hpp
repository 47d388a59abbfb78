// POST /v1/embeddings: the OpenAI embeddings protocol over the assistant's own embedding model,
// so that local programs need no model of their own. One worker call per request.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"
#include "common/net/json_body.hpp"

namespace qyx::api {

// The label every answer carries, whatever the worker runs and whatever the request named.
inline constexpr const char* kEmbeddingsModelLabel = "paraphrase-multilingual-MiniLM-L12-v2";
// Texts past this many are dropped without notice.
inline constexpr std::size_t kEmbeddingsMaxTexts = 2048;

// The texts of "input": a text, or the text elements of a list, at most 2048; the refusal
// (400 "input: нужен string или array" or "input пуст") otherwise.
std::expected<std::vector<std::string>, net::ErrorReply> embedding_inputs(const nlohmann::json& body);

// The answer's JSON text: object, model, data (one entry per vector), usage.
std::string embeddings_answer(const std::vector<std::vector<float>>& vectors, std::size_t tokens);

net::Response handle_openai_embeddings(const AppState& state, net::Request& req);

}  // namespace qyx::api
