// The compaction before a send turn's first round: the messages that left the history window
// (and the previous summary) are condensed by the model, in one non-streamed request, into a
// new summary (a mechanical digest when that fails or is not shorter), stored as a "compact"
// marker and as the chat's history_summary, and added to the system prompt.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/llm_settings.hpp"
#include "llm/turn_event.hpp"
#include "store/chat_record.hpp"

namespace qyx::runner {

struct CompactionInput {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> anchor_change;
  // The change only asks again for the summary that failed last time (no message left the
  // window since): when it fails again, nothing is stored.
  bool retry_only = false;
  // The messages the anchor change was measured on; may be the chat's own, which are all read
  // before the marker goes in.
  const std::vector<store::Message>* messages = nullptr;
  std::string history_summary;
  std::uint64_t summary_budget = 0;
  std::string system_prompt;
  std::string system_prompt_copy;
  llm::LlmSettings llm;
};

// 0..10: how much of a long entry goes into the transcript.
int compact_importance(std::string_view role, std::string_view content);
// The entry's content, or its head and tail around "\n…[сжато; imp=N]…\n" past its allowance.
std::string compact_excerpt(std::string_view content, int score);
// "[role]\n<excerpt>\n" per entry, stopping before the first entry that would pass 24000 characters.
std::string compact_transcript(const std::vector<std::pair<std::string, std::string>>& entries);
// The summary instruction with its target length (3 × budget, at most 6000) and the ledger note.
std::string compact_instruction(std::uint64_t summary_budget, const std::vector<std::string>& ledger);

// Whether a summary is the mechanical digest that stands in for one the model did not write.
bool is_fallback_summary(std::string_view summary);

// A summary that fell back to the digest is asked for again at the next turn, over what it and
// the digests before it stand for: the messages from `from` (after the last summary the model
// wrote, or from the start) with that summary as the previous one. Nothing when the last
// "compact" marker before `anchor` is a summary the model wrote, or there is none.
struct SummaryRetry {
  std::uint64_t from = 0;
  std::string previous;
};
std::optional<SummaryRetry> summary_retry(const std::vector<store::Message>& messages, std::uint64_t anchor);

// Runs when the anchor moved forward (from < to ≤ messages): sends the `compact_history`
// tool_call and tool_result events, inserts the marker into `chat`, moves its anchor past it,
// stores it with `save`, and returns the new system prompt; nothing otherwise, and nothing
// either when a retry_only change gets no summary again (its tool_result then says so).
std::optional<std::string> compact_history(const CompactionInput& in, store::Chat& chat, llm::EventSender& events,
                                           const std::function<void(const store::Chat&)>& save);

}  // namespace qyx::runner
