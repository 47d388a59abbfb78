// The user's own history clean-ups: the compaction of the whole conversation into one summary
// (asked of the chat's model, the mechanical excerpt when it cannot or will not answer) and the
// removal of messages that repeat the one before them.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "llm/llm_settings.hpp"
#include "store/chat_record.hpp"

namespace qyx::runner {

// How long the summary request may take before the excerpt is used.
inline constexpr std::chrono::seconds kManualCompactTimeout{120};
// The transcript the model gets is cut to this many characters.
inline constexpr std::size_t kManualCompactInputChars = 30000;

// "[role] content\n" for every message that is neither "reasoning" nor "compact", joined.
std::string manual_compact_transcript(const std::vector<store::Message>& messages);

// The model's summary of the transcript, or clip_compact_input of it when the endpoint has no
// key and is not on this machine (nothing is sent then), or the request fails, passes `limit`,
// or gives no text. Blocks; holds no lock.
std::string manual_compact_summary(const llm::LlmSettings& llm, const std::string& transcript,
                                   std::chrono::milliseconds limit = kManualCompactTimeout);

// Appends the summary as a "compact" message and moves the anchor and history_summary to it.
// Returns the new message's index.
std::size_t append_compaction(store::Chat& chat, std::string summary);

// Drops every message with the role and content of the last kept one; the anchor goes down by
// the removed messages that stood before it and then stays within the list. Returns how many
// were removed.
std::size_t remove_repeated_messages(store::Chat& chat);

}  // namespace qyx::runner
