// The embedding endpoint settings, with a one-time detection of a local OpenAI-style embeddings
// server when none is configured: the first candidate (the global endpoint's base when it is on
// this machine, then 127.0.0.1:8080/v1) that lists a model and embeds "ping" is remembered in
// embeddings.json, so later calls make no request.
#pragma once
#include "llm/llm_settings.hpp"

namespace qyx::llm {

EmbeddingSettings load_embedding_settings();

}  // namespace qyx::llm
