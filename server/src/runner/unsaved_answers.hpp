// Answers whose turn ended but whose save failed after its retries. The turn ends with a
// `terminal` event saying so (never `done`); the finished chat is kept here, in memory, until a
// resume of the chat or its next send stores it, and the chat's view reports it, so that the
// page resumes nothing by itself. The stored chat keeps its pending text and resume point.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "llm/turn_event.hpp"
#include "runner/stop_reasons.hpp"
#include "store/chat_record.hpp"
#include "store/chat_store.hpp"

namespace qyx::runner {

inline constexpr std::string_view kSaveFailedReason = "store";
inline constexpr std::string_view kSaveFailedCode = "save_failed";
inline constexpr std::string_view kSaveFailedHint =
    "Ответ получен, но не сохранён: хранилище чатов не приняло запись (например, на диске нет места). "
    "Освободите место на диске и нажмите «Продолжить» — ответ будет сохранён без нового запроса к модели.";

// Runs `save` (the store's error when it failed), and while it fails again after 0.2 s and
// after 1 s (a busy or briefly failing store), waiting through `sleep` when given; the last
// try's error.
std::optional<std::string> save_with_retries(const std::function<std::optional<std::string>()>& save,
                                             const std::function<void(std::chrono::milliseconds)>& sleep = {});

// The refusal of a resume or a send while the chat's kept answer still cannot be stored.
inline constexpr std::string_view kKeptAnswerRefused =
    "the answer of the last turn is not stored yet: the chat store refuses writes; free disk space and try again";

// Keeps `chat` (the turn's working copy, answer included) as the unsaved answer of its chat,
// in place of one kept before. `stored_messages`: how many messages the stored chat holds, the
// turn's own first save included; a stored chat that holds another number later has changed
// since (a deletion, a fork's source edited) and the kept copy is no longer put over it.
void keep_unsaved_answer(store::Chat chat, std::size_t stored_messages, std::string error);

// {"at", "error"} of the chat's kept answer, or null: what the chat's views report as
// `unsaved_answer`.
nlohmann::json unsaved_answer_view(const std::string& chat_id);

enum class KeptAnswer {
  None,    // nothing kept for the chat
  Stored,  // stored now, and no longer kept
  Failed,  // the store refused it again: still kept
};
// Stores the chat's kept answer over the stored chat (a merge: what the page changed meanwhile
// stays). A kept answer the stored chat has moved past is dropped, with a WARN, and gives None.
// `stored`, when given, gets the chat as stored.
KeptAnswer store_kept_answer(store::ChatStore& store, const std::string& chat_id, store::Chat* stored = nullptr);

// The `terminal` event of a turn whose answer could not be stored: reason "store", code
// "save_failed", the store's error, the hint above; not retried by itself.
llm::TurnEvent save_failed_event(const std::string& error, const ToolCallSummary& summary, bool can_resume);

// The stream of a resume that only stored the kept answer: one `done` with the answer's length.
llm::EventReceiver kept_answer_stored_stream(const store::Chat& chat);

}  // namespace qyx::runner
