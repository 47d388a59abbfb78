/*
 * Shrinks a chat at the user's request, either by summarising it or by dropping adjacent repeats.
 * For a summary, the transcript is built first, then condensed by the model or by plain clipping,
 * and the result is appended to the chat. Both ways also adjust history_anchor, which has to keep
 * matching the message list.
 */
#include "runner/manual_compact.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "llm/completion_request.hpp"
#include "runner/compaction.hpp"
#include "runner/history_select.hpp"

namespace qyx::runner {

using nlohmann::json;

namespace {

// The 18 blanks after "решения," are part of the instruction as the model has always seen it.
constexpr const char* kInstruction =
    "Сожми фрагмент диалога в краткий конспект до 1200 символов: факты, решения,                  "
    "артефакты, незавершённые задачи. Без воды, без приветствий.";

}  // namespace

std::string manual_compact_transcript(const std::vector<store::Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (m.role == "reasoning" || m.role == "compact") continue;
    out += "[";
    out += m.role;
    out += "] ";
    out += m.content;
    out += "\n";
  }
  return out;
}

std::string manual_compact_summary(const llm::LlmSettings& llm, const std::string& transcript,
                                   std::chrono::milliseconds limit) {
  if (!core::trim_unicode(llm.api_key).empty() || llm::is_local_base(llm.api_base)) {
    const json body = {{"model", llm.model},
                       {"temperature", 0.2},
                       {"max_tokens", 600},
                       {"messages", json::array({json{{"role", "system"}, {"content", kInstruction}},
                                                 json{{"role", "user"},
                                                      {"content", std::string(core::utf8_prefix(
                                                                      transcript, kManualCompactInputChars))}}})}};
    if (auto summary = llm::request_completion_text(llm, body, limit)) return std::move(*summary);
  }
  // Reached both when no request was made and when one gave nothing, so the caller gets a text in
  // either case. It clips the full transcript, not the part cut for the model.
  return clip_compact_input(transcript);
}

std::size_t append_compaction(store::Chat& chat, std::string summary) {
  store::Message m;
  m.role = "compact";
  // Copied here because the same text is moved into history_summary below.
  m.content = summary;
  m.ts = core::now_rfc3339();
  chat.messages.push_back(std::move(m));
  // The anchor points at the compact message itself. select_history_messages then starts there,
  // counts its cost but does not return it, so the summary has to travel through history_summary.
  chat.history_anchor = chat.messages.size() - 1;
  chat.history_summary = std::move(summary);
  return chat.messages.size() - 1;
}

std::size_t remove_repeated_messages(store::Chat& chat) {
  std::vector<store::Message> kept;
  kept.reserve(chat.messages.size());
  std::uint64_t removed_before_anchor = 0;
  for (std::size_t i = 0; i < chat.messages.size(); ++i) {
    auto& m = chat.messages[i];
    // Compared with the last kept message, so a run of equal messages shrinks to its first, while
    // A, B, A stays whole. Other fields do not count.
    if (!kept.empty() && kept.back().role == m.role && kept.back().content == m.content) {
      if (i < chat.history_anchor) ++removed_before_anchor;
      continue;
    }
    kept.push_back(std::move(m));
  }
  const std::size_t removed = chat.messages.size() - kept.size();
  chat.messages = std::move(kept);
  // For A, A, B, C with the anchor at 2, one message before it goes and the anchor becomes 1,
  // still on B. The subtraction cannot wrap, since only indexes below the anchor were counted.
  chat.history_anchor = std::min<std::uint64_t>(chat.history_anchor - removed_before_anchor, chat.messages.size());
  return removed;
}

}  // namespace qyx::runner
