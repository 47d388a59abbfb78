/*
 * Replaces a stretch of old chat messages with a summary so that later prompts stay short.
 * compact_history gathers the stretch, shortens it to a bounded transcript by importance, asks the
 * model for a summary and falls back to a digest of the same transcript. The chosen text is stored
 * both as a "compact" message and as the chat's history_summary, with the anchor moved past it.
 * summary_retry later reads those markers back to find a digest worth replacing and where the
 * renewed attempt should start.
 */
#include "runner/compaction.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include "agent/round_request.hpp"
#include "common/core/fill.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/plural.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "context/artifacts.hpp"
#include "context/compact_policy.hpp"
#include "llm/completion_request.hpp"
#include "llm/usage_log.hpp"
#include "store/trace.hpp"

namespace qyx::runner {

using nlohmann::json;

namespace {

// Counted in characters, not bytes, so Cyrillic text gets the same room as Latin.
constexpr std::size_t kTranscriptChars = 24000;

// The summary request is one of the turn's requests: traced, and its usage counted in the chat,
// the session and the token log as every other.
std::optional<std::string> request_summary(const CompactionInput& in, store::Chat& chat, const std::string& transcript,
                                           const std::string& instruction) {
  // With no key and a remote base no request is sent; the caller treats this like a failed answer.
  if (core::trim_unicode(in.llm.api_key).empty() && !llm::is_local_base(in.llm.api_base)) return std::nullopt;
  json messages = json::array();
  if (!core::trim_unicode(in.system_prompt).empty()) messages.push_back({{"role", "system"}, {"content", in.system_prompt}});
  messages.push_back({{"role", "user"}, {"content", transcript}});
  messages.push_back({{"role", "user"}, {"content", instruction}});
  agent::LlmRequestFacts facts{0, in.llm.model, 0.2, std::nullopt, std::nullopt, chat.tool_packs};
  // The trace record takes its own copy of the messages here, before the request body moves them
  // away.
  json record = agent::llm_request_record(facts, messages.get<std::vector<json>>(), {});
  record["purpose"] = "compaction";
  if (!chat.id.empty()) store::trace_event(chat.id, "llm_request", std::move(record));
  const json body = {{"model", in.llm.model},
                     {"temperature", 0.2},
                     {"max_tokens", std::max<std::uint64_t>(256, in.summary_budget)},
                     {"messages", std::move(messages)}};
  llm::CompletionAnswer answer = llm::request_completion(in.llm, body, std::chrono::seconds(180));
  // Usage is counted even when the answer has no text, since the tokens were spent.
  if (answer.usage) llm::add_usage_to_totals(chat.stats, *answer.usage);
  llm::record_request_usage(chat.id, answer.usage);
  if (answer.usage && !chat.id.empty())
    store::trace_event(chat.id, "llm_usage", json{{"round", 0}, {"purpose", "compaction"}, {"usage", *answer.usage}});
  return std::move(answer.text);
}

std::string digest_of(const std::string& transcript) {
  return context::build_dropped_history_digest({transcript});
}

}  // namespace

// Scores a message from 0 to 10 to decide how much of it survives. A user message "продолжай" gets
// 6 - 3 = 3, while a tool result with an error and a path gets 2 + 2 + 1 = 5. The 4000 limit is in
// bytes, the 20 in characters. The clamp matters at the bottom, where 2 - 3 would be negative and
// compact_excerpt casts the score to an unsigned type.
int compact_importance(std::string_view role, std::string_view content) {
  int score = role == "user" ? 6 : role == "assistant" ? 5 : 2;
  const std::string low = core::unicode_lower(content);
  if (core::contains(low, "error") || core::contains(low, "ошибка") || core::contains(low, "traceback")) score += 2;
  if (content.find_first_of("\\/") != std::string_view::npos) score += 1;
  if (content.size() > 4000) score += 1;
  if (core::utf8_length(content) < 20 && core::contains(low, "продолж")) score -= 3;
  return std::clamp(score, 0, 10);
}

std::string compact_excerpt(std::string_view content, int score) {
  // Score 5 allows 5 * 450 + 600 = 2850 characters; a longer text keeps its first 1995 and last
  // 712, so both the opening and the outcome stay visible. Score 10 is capped at 4400 + 600 =
  // 5000.
  const std::size_t allowance = std::min<std::size_t>(static_cast<std::size_t>(score) * 450, 4400) + 600;
  if (core::utf8_length(content) <= allowance) return std::string(content);
  return std::string(core::utf8_prefix(content, 7 * allowance / 10)) + "\n…[сжато; imp=" + std::to_string(score) +
         "]…\n" + std::string(core::utf8_suffix(content, allowance / 4));
}

std::string compact_transcript(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  std::size_t chars = 0;
  for (const auto& [role, content] : entries) {
    const std::string excerpt = compact_excerpt(content, compact_importance(role, content));
    const std::size_t n = core::utf8_length(excerpt);
    // The 16 leaves room for the role header and line breaks, 13 characters for "assistant". The
    // first entry that does not fit ends the transcript, so later ones are left out even if short.
    // Entry order therefore decides what is kept.
    if (chars + n + 16 > kTranscriptChars) break;
    const std::string piece = "[" + role + "]\n" + excerpt + "\n";
    out += piece;
    chars += core::utf8_length(piece);
  }
  return out;
}

std::string compact_instruction(std::uint64_t summary_budget, const std::vector<std::string>& ledger) {
  // The comparison comes before the multiplication so that a huge budget cannot wrap round to a
  // small target. A budget of 1000 gives 3000 characters; from 2000 up it is 6000.
  const std::uint64_t target =
      summary_budget > std::numeric_limits<std::uint64_t>::max() / 3 ? 6000 : std::min<std::uint64_t>(summary_budget * 3, 6000);
  return core::fill("Сожми диалог выше в конспект до {} символов строго по разделам:\n", target) +
         "## Цель\n## Сделано\n## Решения\n## Артефакты (файлы, пути, команды)\n## Ошибки и ограничения\n"
         "## Открытые вопросы\n## Следующий шаг\n"
         "Сохрани все имена файлов, пути, команды и коды ошибок. Предыдущий конспект объедини, не теряй факты. Без воды."
         "\n\n" +
         context::render_artifact_ledger(ledger);
}

// Digests are recognised by their opening text alone, so a stored one must keep that head
// unchanged to be retried.
bool is_fallback_summary(std::string_view summary) { return summary.starts_with(context::kDigestHead); }

// Finds where a retry should begin when the latest marker before the anchor is a digest. With a
// model summary at index 4, a digest at 9 and anchor 12, the scan stops at 10, steps back over the
// digest to 5, and returns 5 with the text of message 4. If digests reach back to the start, it
// returns 0 and an empty summary.
std::optional<SummaryRetry> summary_retry(const std::vector<store::Message>& messages, std::uint64_t anchor) {
  std::size_t i = std::min<std::size_t>(anchor, messages.size());
  auto previous_marker = [&](std::size_t before) {
    while (before > 0 && messages[before - 1].role != "compact") --before;
    return before;  // one past the marker, 0 for none
  };
  std::size_t at = previous_marker(i);
  if (at == 0 || !is_fallback_summary(messages[at - 1].content)) return std::nullopt;
  // Back over every digest in a row, to the last summary the model wrote.
  while (at > 0 && is_fallback_summary(messages[at - 1].content)) at = previous_marker(at - 1);
  return SummaryRetry{at, at == 0 ? std::string() : messages[at - 1].content};
}

std::optional<std::string> compact_history(const CompactionInput& in, store::Chat& chat, llm::EventSender& events,
                                           const std::function<void(const store::Chat&)>& save) {
  if (!in.anchor_change || !in.messages) return std::nullopt;
  const auto [from, to] = *in.anchor_change;
  const auto& messages = *in.messages;
  if (!(from < to) || to > messages.size()) return std::nullopt;

  // From here on each return is preceded by a tool_result event, so the reader's open call gets
  // closed.
  llm::send_event(events, "tool_call",
                  json{{"name", "compact_history"}, {"arguments", core::json_compact(json{{"from", from}, {"to", to}})}});

  std::vector<std::pair<std::string, std::string>> entries;
  std::size_t dropped = core::utf8_length(in.history_summary);
  // The previous summary goes first because the transcript is cut from the end; its length also
  // counts towards what the new summary must undercut.
  if (!in.history_summary.empty()) entries.emplace_back("user", "Предыдущий конспект:\n" + in.history_summary);
  for (std::size_t i = from; i < to; ++i) {
    // Older markers are skipped: on a retry the range spans the digest, and the original messages
    // are summarised instead of it.
    if (messages[i].role == "compact" || messages[i].role == "reasoning") continue;
    entries.emplace_back(messages[i].role, messages[i].content);
    dropped += core::utf8_length(messages[i].content);
  }
  const std::string instruction = compact_instruction(in.summary_budget, chat.artifact_ledger);
  const std::string transcript = compact_transcript(entries);

  const auto summary = request_summary(in, chat, transcript, instruction);
  // A summary of 5200 characters for 5000 dropped ones is refused. When nothing was counted there
  // is no length to beat, so any answer is accepted.
  const bool usable = summary && (core::utf8_length(*summary) < dropped || dropped == 0);
  if (!usable && in.retry_only) {
    // The digest stored last time still stands; the next turn asks once more.
    llm::send_event(events, "tool_result",
                    json{{"name", "compact_history"}, {"ok", false}, {"preview", "конспект не получен — повтор в следующем ходе"}});
    return std::nullopt;
  }
  // A summary that failed, or is no shorter than what it stands for, gives way to the digest at
  // once; the next turn asks for it again (summary_retry).
  std::string chosen = usable ? *summary : digest_of(transcript);

  // The range was checked against in.messages, not against this list, so the position is limited
  // again before the insert.
  const std::size_t at = std::min<std::size_t>(to, chat.messages.size());
  chat.messages.insert(chat.messages.begin() + static_cast<std::ptrdiff_t>(at),
                       store::Message{"compact", chosen, core::now_rfc3339(), {}, std::nullopt});
  // The marker itself takes index `to`: for to = 10 it lands at 10 and the anchor becomes 11, the
  // first message kept after it.
  chat.history_anchor = to + 1;
  chat.history_summary = chosen;
  chat.updated_at = core::now_rfc3339();
  if (save) save(chat);

  // The summary request used system_prompt; the prompt handed back is built from
  // system_prompt_copy with the new summary added.
  std::string prompt = context::append_if_nonempty(in.system_prompt_copy, chosen);
  llm::send_event(events, "tool_result",
                  json{{"name", "compact_history"},
                       {"ok", true},
                       {"preview", core::fill("сжато {} → {} симв.", core::ru_count(to - from, "сообщение", "сообщения", "сообщений"),
                                             core::utf8_length(chosen))}});
  return prompt;
}

}  // namespace qyx::runner
