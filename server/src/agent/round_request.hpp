// The pure parts of a round's request: the output allowance, the context guard that keeps the
// conversation inside the context window, the text fingerprints and the `llm_request` record.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/trim_messages.hpp"
#include "llm/tokenizer.hpp"
#include "llm/wire_types.hpp"

namespace qyx::agent {

// The largest output allowance a round ever reserves.
inline constexpr std::uint64_t kMaxOutCap = 393216;

// Room reserved for the answer: the endpoint's limit (at least 1), lowered by the chat's
// override when set, and never more than half the context (that half at least 256) or kMaxOutCap.
std::uint64_t output_allowance(std::uint32_t endpoint_max_tokens, std::optional<std::uint32_t> override_max_tokens,
                               std::uint64_t context_size);

// Tokens of the request: per message its message_tokens (text, reasoning, tool calls) plus 4,
// then the count of the compact JSON text of the tool list.
std::uint64_t estimate_prompt_tokens(const std::vector<llm::LlmMessage>& messages, const std::vector<llm::ToolDef>& tools,
                                     const TokenCounter& count = llm::count_tokens);
// The same with the tool list's compact JSON text written already.
std::uint64_t estimate_prompt_tokens_from_text(const std::vector<llm::LlmMessage>& messages, std::string_view tools_text,
                                               const TokenCounter& count);

// The token budget to trim the conversation's messages to, or nothing when estimate plus out_cap
// fits the context: what the context leaves after out_cap, the tools' `tool_tokens` and a margin
// of min(1000, context / 16); 0 when nothing is left.
std::optional<std::uint64_t> context_guard_budget(std::uint64_t context_size, std::uint64_t estimate, std::uint64_t out_cap,
                                                  std::uint64_t tool_tokens = 0);

using MessageTrimmer = std::function<void(std::vector<llm::LlmMessage>&, std::uint64_t budget)>;

// Estimates the request and, when it does not fit, trims `messages` to the budget and
// estimates again; while the trimmed request still overshoots the window (the summary of what
// was dropped, the per-message overhead) it trims again to a budget lowered by the overshoot, at
// most four times in all. Gives the `context_guard` record {after_tokens, before_tokens,
// max_context, messages_after, out_cap} when it trimmed, nothing otherwise. Never fails: what is
// left after trimming is sent as it is. Without `trim`, trim_messages_to_budget with the same
// counter.
std::optional<nlohmann::json> apply_context_guard(std::vector<llm::LlmMessage>& messages,
                                                  const std::vector<llm::ToolDef>& tools, std::uint64_t context_size,
                                                  std::uint64_t out_cap, const TokenCounter& count = llm::count_tokens,
                                                  const MessageTrimmer& trim = {});
// The same with the tool list's compact JSON text written already.
std::optional<nlohmann::json> apply_context_guard_from_text(std::vector<llm::LlmMessage>& messages,
                                                            std::string_view tools_text, std::uint64_t context_size,
                                                            std::uint64_t out_cap, const TokenCounter& count,
                                                            const MessageTrimmer& trim = {});

// FNV-1a 64 of the first 4000 bytes of the lower-cased text, as 16 lower-case hex digits.
std::string text_fingerprint(std::string_view text);

// Fingerprint of the compact JSON text of the tool list ("[]" for none).
std::string tools_hash(const std::vector<llm::ToolDef>& tools);

// Sum of the byte lengths of the message contents that are texts (a list of parts adds nothing).
std::uint64_t text_content_bytes(const std::vector<llm::LlmMessage>& messages);

// What the `llm_request` record describes besides the conversation and the tools.
struct LlmRequestFacts {
  std::uint64_t round = 0;
  std::string model;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> reasoning_effort;
  std::vector<std::string> packs;
};

// The `llm_request` record: round, model, messages, context_chars, tools, tools_hash,
// system_hash, tool_names, temperature, max_tokens, reasoning_effort, packs (unset or
// not-finite options as null). `tools_text`, when given, is the tools' compact JSON text, written
// already (it gives the tools_hash without writing the list again).
nlohmann::json llm_request_record(const LlmRequestFacts& facts, const std::vector<llm::LlmMessage>& messages,
                                  const std::vector<llm::ToolDef>& tools, const std::string* tools_text = nullptr);

// Generation time of a successful request: (last token, else total) minus (first token, else
// total), 0 when negative, then at least 1.
inline std::uint64_t round_generate_ms(std::uint64_t total_ms, std::optional<std::uint64_t> first_token_ms,
                                       std::optional<std::uint64_t> last_token_ms) {
  const std::uint64_t last = last_token_ms.value_or(total_ms), first = first_token_ms.value_or(total_ms);
  return last > first ? last - first : 1;
}

}  // namespace qyx::agent
