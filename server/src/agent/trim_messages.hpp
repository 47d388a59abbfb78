// Keeping a conversation within a token budget: the oldest messages give way to a summary of
// them, the system message and the newest message always stay.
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

// Counting text contents from the newest message back (other contents count as ""), keeps the
// messages up to the one whose count makes the sum pass `budget` (the newest always), from the
// first "user" message among them on. The result: a copy of the first message when it is
// "system", then {"role":"user","content":"<compacted-summary>\n<digest>\n</compacted-summary>"}
// when the digest of the dropped text contents (first message excluded) is not blank, then the
// kept messages unchanged.
void trim_messages_to_budget(std::vector<llm::LlmMessage>& messages, std::uint64_t budget,
                             const TokenCounter& count = llm::count_tokens,
                             const DroppedHistoryDigest& digest = build_dropped_history_digest);

}  // namespace qyx::agent
