// The token log: one compact JSON line per accounted model request in tokens.jsonl in the data
// folder (never rotated), and the cache-hit rule every reader of a usage object follows.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "llm/wire_types.hpp"

namespace qyx::llm {

// `hit` (the usage's prompt_cache_hit_tokens, when it was an unsigned count) when present,
// else prompt_tokens_details.cached_tokens when that is an unsigned count, else nothing.
std::optional<std::uint64_t> usage_cached_tokens(std::optional<std::uint64_t> hit, const nlohmann::json& usage);

// The cache hit of a usage object: usage_cached_tokens of its prompt_cache_hit_tokens.
std::optional<std::uint64_t> usage_hit_tokens(const nlohmann::json& usage);

// The uncached prompt tokens: prompt_cache_miss_tokens when present, else prompt_tokens minus
// the cache hit (never below 0); nothing without either.
std::optional<std::uint64_t> usage_miss_tokens(const nlohmann::json& usage);

// The log line's object: ts, chat, prompt, hit, miss, cache_supported, out, estimated. A usage
// that is absent or not an object gives nulls and false.
nlohmann::json token_log_entry(const std::string& chat_id, const std::optional<LlmUsage>& usage);

// Appends the line for one request. Silent on every failure.
void account_llm_usage(const std::string& chat_id, const std::optional<LlmUsage>& usage);

// One request's usage added to a chat's usage totals: requests + 1, hit, miss, out, and
// estimated as this usage says. `totals` becomes an object when it is not one.
void add_usage_to_totals(nlohmann::json& totals, const LlmUsage& usage);

// One request's usage where the process counts every request: the session's tokens (and so its
// cost) and the token log line of `chat_id`. Nothing without usage.
void record_request_usage(const std::string& chat_id, const std::optional<LlmUsage>& usage);

}  // namespace qyx::llm
