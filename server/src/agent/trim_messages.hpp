// Keeping a conversation within a token budget: the oldest rounds give way to a summary of
// them, while the system message, the user's request and the newest call with its results stay.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "agent/prompt_services.hpp"
#include "llm/tokenizer.hpp"
#include "llm/wire_types.hpp"

namespace qyx::agent {

using TokenCounter = std::function<std::size_t(std::string_view)>;

// Tokens a message adds to a request besides its fixed overhead: its text content ("" for any
// other content), its reasoning text, and each tool call's name and argument text.
std::uint64_t message_tokens(const llm::LlmMessage& m, const TokenCounter& count);

// The note a cut text ends with: what was shown of it and, for a result whose full output was
// saved, the file that holds it.
inline constexpr std::string_view kTrimCutMark = "…[обрезано для окна контекста: ";

// Fits the conversation into `budget` tokens (message_tokens plus 4 per message, the system
// message included). What always stays: a copy of the first message when it is "system"; the
// user's request (the last "user" message that is not a summary of dropped messages or a resume
// note); the newest round (the last assistant message with tool calls after the request, and
// everything after it), or else the newest message. When those alone are over the budget, the
// newest round's results (or the newest message) are cut to what fits, the largest first: their
// head (at least some 320 tokens of it), then a note saying what was cut and naming the saved
// output's file. The request is never cut. What the budget leaves is filled, newest first and whole rounds at a time, with the turn's
// earlier rounds and then with the history before the request (from a "user" message on). The
// texts and calls of everything else (the first message excepted) go to `digest`; a blank digest
// adds nothing, otherwise {"role":"user","content":"<compacted-summary>\n<digest>\n</compacted-summary>"}
// follows the system message, cut or left out when the budget has no room for it.
void trim_messages_to_budget(std::vector<llm::LlmMessage>& messages, std::uint64_t budget,
                             const TokenCounter& count = llm::count_tokens,
                             const DroppedHistoryDigest& digest = build_dropped_history_digest);

}  // namespace qyx::agent
