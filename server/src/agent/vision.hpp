// The vision description: one non-streamed chat-completions request that shows images to the
// model and returns its text answer.
#pragma once
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "llm/llm_settings.hpp"
#include "llm/wire_types.hpp"

namespace qyx::agent {

// Token limit of the answer the request asks for.
inline constexpr unsigned kVisionMaxTokens = 1200;

// Sends the prompt and the images (data URLs or web addresses, in order) to
// {api_base}/chat/completions of `llm` (api_base, api_key and model are used) and returns the
// answer trimmed of white space; a reply without a text answer gives "". Failures: "vision: "
// with the transport error, "vision http: <code> <reason>", "vision json: " with the parser's
// error. An empty image list answers "" without any request. Blocks the calling thread for at
// most 180 seconds; a raised `stop` ends the request early as a transport failure. `usage`, when
// given, gets the answer's usage object when it carries one, so the request can be counted.
std::expected<std::string, std::string> request_vision_description(const llm::LlmSettings& llm,
                                                                   const std::vector<std::string>& images,
                                                                   const std::string& prompt,
                                                                   std::stop_token stop = {},
                                                                   std::optional<llm::LlmUsage>* usage = nullptr);

}  // namespace qyx::agent
