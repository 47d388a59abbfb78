// Resuming an interrupted turn: the resume request's refusals and preparation, and the resumed
// generation, which runs the turn loop once more from the saved in-flight list and ends the
// stream with done or terminal (no config, no separators, no turn_stats).
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "common/net/json_body.hpp"
#include "llm/turn_event.hpp"
#include "runner/generation.hpp"

namespace qyx::runner {

inline constexpr const char* kResumeAfterRestart = "продолжить после перезапуска";
// What the model is asked after the answer so far of a cut turn.
inline constexpr const char* kContinueCutAnswer =
    "Ответ выше оборвался на полуслове. Продолжи его ровно с того места, где он остановился: "
    "не повторяй уже написанное и не начинай заново.";

inline constexpr std::size_t kContextNoteChars = 6000;
inline constexpr const char* kStateHeading = "## СОСТОЯНИЕ ЧАТА";
inline constexpr const char* kToolHistoryHeading = "## ИСТОРИЯ ИНСТРУМЕНТОВ (фактические вызовы прошлых ходов)";

// The history a turn sends and the index of the first message it took: history_anchor moves
// there when it differs.
struct HistorySelection {
  std::vector<agent::HistoryItem> items;
  std::uint64_t first = 0;
};
using HistorySelector = std::function<HistorySelection(const std::vector<store::Message>& messages,
                                                       std::uint64_t anchor, std::uint64_t context_size)>;
// The budgeted selection within history_token_budget of the context size.
HistorySelection history_selection_from_anchor(const std::vector<store::Message>& messages, std::uint64_t anchor,
                                               std::uint64_t context_size);

// What the resumed turn is told besides its history: the chat's state and its recent tool
// activity under their headings, joined by a blank line, cut to kContextNoteChars characters.
std::string resume_context_note(const store::Chat& chat);
// The note added to the last user entry after a blank line, or as a user entry of its own when
// the history has none; an empty note adds nothing.
void add_context_note(std::vector<agent::HistoryItem>& history, const std::string& note);

// The receiving end of the resumed turn's stream, or the refusal: 409 "generation already
// running in this chat", 404 "chat not found", 400 "nothing to resume", 500 with the store's
// error when the chat could not be stored. The chat is reserved in the registry before it is
// loaded, so of two resumes at once one gets the stream and the other 409; every refusal gives
// the reservation back. `select` stands in for the history selection (empty: from the anchor).
std::expected<llm::EventReceiver, net::ErrorReply> prepare_resume(const TurnServices& services, const std::string& chat_id,
                                                             const HistorySelector& select = {});

// The position of the chat's cut answer: a turn stopped while the model was writing (a pause,
// a cancel, a server stop) keeps what was written as its last message, an "assistant" one,
// with the turn still pending. A resume continues that answer instead of starting it again.
std::optional<std::size_t> cut_answer_at(const store::Chat& chat);

// Whether a resume has something to do: a non-blank pending text (even when resume_blocked is
// set), else chat_can_resume.
bool resume_has_work(const store::Chat& chat);

// What an ended turn tells its reader in `terminal`: false when the turn was superseded
// (`still_current` says no: unlocked, or a newer turn registered) or the chat is gone, else
// resume_has_work of the chat as stored now. Asked before the turn's entry is removed.
bool stored_chat_can_resume(store::ChatStore* store, const std::string& chat_id, const std::function<bool()>& still_current);

// The pending text of a resume: the non-blank user messages after the last non-blank assistant
// message, joined by the round separator; kResumeAfterRestart when there are none.
std::string resume_pending_text(const std::vector<store::Message>& messages);

}  // namespace qyx::runner
