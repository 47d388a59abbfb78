// One non-streamed chat-completions exchange, for the short side requests of a turn (history
// summaries, the turn planner) that want only the answer's text.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "llm/llm_settings.hpp"
#include "llm/wire_types.hpp"

namespace qyx::llm {

// POSTs `body` to the endpoint's api_base (trailing "/" dropped) + "/chat/completions", with
// "Authorization: Bearer <key>" for a key that is not blank after trimming and no such header
// otherwise. The whole exchange ends after `limit`, or when `stop` is raised. Gives the first
// choice's message content, trimmed; nothing for a transport failure, a status outside 2xx, an
// answer that is not JSON or a blank or missing content.
std::optional<std::string> request_completion_text(const LlmSettings& llm, const nlohmann::json& body,
                                                   std::chrono::milliseconds limit, std::stop_token stop = {});

// The same exchange with the answer's `usage` object beside the text, so the request can be
// counted; the usage may come with no usable text too.
struct CompletionAnswer {
  std::optional<std::string> text;
  std::optional<LlmUsage> usage;
};
CompletionAnswer request_completion(const LlmSettings& llm, const nlohmann::json& body, std::chrono::milliseconds limit,
                                    std::stop_token stop = {});

}  // namespace qyx::llm
