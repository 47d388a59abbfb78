// How well the provider's prompt cache serves the agent: per chat from its turn trace, and
// server-wide from the token log.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qyx::ops {

// The requests to look back over, from the query's "limit" (60 when absent), kept within 1..500.
std::size_t token_stats_limit(const std::uint64_t* limit);

// The last `n` LLM answers of the chat's trace (its last 20000 lines) with their cache figures,
// and the answers whose cached share fell below one half right after the tool schema or the
// system prompt changed. An id that could not name a trace file reads nothing.
nlohmann::json chat_token_stats(const std::string& chat_id, std::size_t n);

// The cached share over the last `n` lines of tokens.jsonl in the data folder.
nlohmann::json server_token_stats(std::size_t n);

}  // namespace qyx::ops
