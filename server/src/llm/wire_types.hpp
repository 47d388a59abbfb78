// The shapes the chat-completions protocol shares with the turn: messages and tool definitions
// (JSON objects handed over ready-made), the tool calls the model asks for, the usage object
// (as the endpoint sent it, or our estimate of it) and the reply one streamed request fills.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qyx::llm {

// One entry of `messages`: role, content (text or a list of parts), tool_calls,
// reasoning_content, tool_call_id. Sent unchanged.
using LlmMessage = nlohmann::json;
// {"type": "function", "function": {"name", "description", "parameters"}}.
using ToolDef = nlohmann::json;
// The endpoint's usage object, or the estimate (estimated_usage).
using LlmUsage = nlohmann::json;

struct ToolCall {
  std::string id;         // the last non-empty streamed id, else "call_<index>"
  std::string name;       // name fragments joined
  std::string arguments;  // argument fragments joined, exactly as streamed; not parsed
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// Filled while the stream arrives, so after a failure it holds what came until then.
struct LlmReply {
  std::string text;
  std::string reasoning;
  std::vector<ToolCall> tool_calls;  // only after a successful stream, in first-seen order
  std::optional<LlmUsage> usage;
  // The usage object exactly as the endpoint sent it (none when it sent none): `usage` may be
  // our estimate in its place, which must never pass for the provider's own cache figures.
  std::optional<LlmUsage> provider_usage;
  std::optional<std::uint64_t> first_token_ms;  // since the start of the request
  std::optional<std::uint64_t> last_token_ms;
};

// The member as an unsigned count: a JSON integer that is not negative. Nothing for a missing
// member, another type, a fraction or a non-object usage.
std::optional<std::uint64_t> usage_count(const nlohmann::json& usage, const char* key);

// The estimated form, always these seven members: prompt_tokens, completion_tokens,
// total_tokens (saturating), prompt_cache_hit_tokens, prompt_cache_miss_tokens, estimated true,
// tokenizer. Figures the endpoint sent (`from`, may be null) win over the local ones.
LlmUsage estimated_usage(const nlohmann::json& from, std::uint64_t prompt_estimate, std::uint64_t output_tokens);

}  // namespace qyx::llm
