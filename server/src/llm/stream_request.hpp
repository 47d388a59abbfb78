// One model call of a turn: a streamed POST to {api_base}/chat/completions whose reasoning,
// text, speed and usage reach the turn's event channel while they arrive, with the streamed
// tool calls joined into the LlmReply the caller owns. Every failure is one text; the caller
// compares two of them exactly ("cancelled", "reasoning_budget_exceeded").
//
// Each call builds its own HTTP client (no connection reuse) and runs on the calling thread
// alone: the cancel cell's waker raises the transfer's stop token, and the first-byte timer is
// the transfer's head limit.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/cancel_cell.hpp"
#include "llm/llm_settings.hpp"
#include "llm/turn_event.hpp"
#include "llm/wire_types.hpp"

namespace qyx::llm {

// A counter to count with in place of count_tokens (a turn's count cache, a test's stand-in).
using PromptCounter = std::function<std::size_t(std::string_view)>;

inline constexpr const char* kCancelled = "cancelled";

// Seconds of QYX_LLM_FIRST_BYTE_TIMEOUT / QYX_LLM_IDLE_TIMEOUT: an unsigned decimal with an
// optional leading "+" and nothing else, clamped to 30..1800; unset or unparsable gives 180.
std::uint64_t parse_llm_timeout(const std::optional<std::string>& value);

struct StreamLimits {
  std::chrono::milliseconds first_byte{180'000};  // until the response head has arrived
  std::chrono::milliseconds idle{180'000};        // the longest pause between two reads
  std::chrono::milliseconds connect{30'000};
};
// The two time-outs as the environment sets them now.
StreamLimits stream_limits_from_env();

// A tool list as written once for every request that sends it: `array` is core::json_compact
// of the whole list, `items` the same of each tool, in order. A request splices the array into
// its body and weighs the items, instead of copying and writing the tools again each time.
struct WrittenTools {
  std::string_view array;
  const std::vector<std::string>* items = nullptr;
};

// Tokens of each message's and each tool's compact JSON, plus 4 apiece, by `count` (empty:
// count_tokens). `written`, when given, is the tools as written already.
std::uint64_t prompt_estimate(const std::vector<LlmMessage>& messages, const std::vector<ToolDef>& tools,
                              const PromptCounter& count = {}, const WrittenTools* written = nullptr);

// The request body, which takes the messages over; keys in ascending byte order.
nlohmann::json build_chat_body(const LlmSettings& settings, std::optional<double> temperature,
                               const std::optional<std::string>& reasoning_effort, std::vector<LlmMessage> messages,
                               const std::vector<ToolDef>& tools);

// core::json_compact of build_chat_body, with the tools spliced in from `written` when given.
std::string chat_body_text(const LlmSettings& settings, std::optional<double> temperature,
                           const std::optional<std::string>& reasoning_effort, std::vector<LlmMessage> messages,
                           const std::vector<ToolDef>& tools, const WrittenTools* written = nullptr);

// The endpoint of a base: every trailing "/" removed, then "/chat/completions".
std::string chat_completions_url(std::string_view api_base);

// `cancel` may be null (nothing can stop the request). `limits` null: stream_limits_from_env().
// `count` (empty: the process's count cache) counts the prompt estimate; a turn passes its
// counter, so that the messages it sent before are not counted again. Blocks the calling thread until the request is
// over. The messages are gone once the body is written: only its text is kept while the answer
// streams.
std::expected<void, std::string> stream_llm_request(const LlmSettings& settings, std::optional<double> temperature,
                                                    const std::optional<std::string>& reasoning_effort,
                                                    std::uint64_t reasoning_budget, std::vector<LlmMessage> messages,
                                                    const std::vector<ToolDef>& tools, EventSender& events,
                                                    rt::CancelCell* cancel, LlmReply& reply,
                                                    const StreamLimits* limits = nullptr,
                                                    const PromptCounter& count = {},
                                                    const WrittenTools* written = nullptr);

}  // namespace qyx::llm
