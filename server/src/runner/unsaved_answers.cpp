#include "runner/unsaved_answers.hpp"

#include <deque>
#include <mutex>
#include <thread>

#include "base/diag_log.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "runner/turn_merge.hpp"
#include "store/chat_ops.hpp"

namespace qyx::runner {

using nlohmann::json;

namespace {

struct Kept {
  store::Chat chat;
  std::size_t stored_messages = 0;
  std::string error;
  std::string at;
};

// A few chats' answers at most: each is a whole chat, and a store that refuses every save would
// otherwise gather one per turn.
constexpr std::size_t kMaxKept = 16;

struct KeptAnswers {
  std::mutex mu;
  std::deque<Kept> kept;  // oldest first
  std::deque<Kept>::iterator find(const std::string& id) {
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (it->chat.id == id) return it;
    return kept.end();
  }
};

KeptAnswers& kept_answers() {
  static auto* k = new KeptAnswers();  // never freed: turns may end while the process does
  return *k;
}

std::optional<Kept> copy_of(const std::string& id) {
  auto& k = kept_answers();
  std::lock_guard lk(k.mu);
  auto it = k.find(id);
  if (it == k.kept.end()) return std::nullopt;
  return *it;
}

// Drops the kept answer of `id` unless a newer one replaced it since `at`.
void forget(const std::string& id, const std::string& at) {
  auto& k = kept_answers();
  std::lock_guard lk(k.mu);
  if (auto it = k.find(id); it != k.kept.end() && it->at == at) k.kept.erase(it);
}

// Whether the stored chat is still the one the kept copy grew from: as many messages as were
// stored when the save failed, each the kept copy's own.
bool continues(const store::Chat& stored, const Kept& kept) {
  const auto& now = stored.messages;
  const auto& grown = kept.chat.messages;
  if (now.size() != kept.stored_messages || now.size() > grown.size()) return false;
  for (std::size_t i = 0; i < now.size(); ++i)
    if (now[i].role != grown[i].role || now[i].content != grown[i].content) return false;
  return true;
}

std::string last_answer(const store::Chat& chat) {
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it)
    if (it->role == "assistant") return it->content;
  return {};
}

}  // namespace

std::optional<std::string> save_with_retries(const std::function<std::optional<std::string>()>& save,
                                             const std::function<void(std::chrono::milliseconds)>& sleep) {
  static constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(200), std::chrono::milliseconds(1000)};
  std::optional<std::string> error = save();
  for (const auto wait : kWaits) {
    if (!error) break;
    if (sleep)
      sleep(wait);
    else
      std::this_thread::sleep_for(wait);
    error = save();
  }
  return error;
}

void keep_unsaved_answer(store::Chat chat, std::size_t stored_messages, std::string error) {
  auto& k = kept_answers();
  std::lock_guard lk(k.mu);
  if (auto it = k.find(chat.id); it != k.kept.end()) k.kept.erase(it);
  if (k.kept.size() >= kMaxKept) {
    base::diag_log("ERROR", "turn: the unsaved answer of chat=" + k.kept.front().chat.id +
                                " is dropped: too many chats have answers the store refused");
    k.kept.pop_front();
  }
  k.kept.push_back(Kept{std::move(chat), stored_messages, std::move(error), core::now_rfc3339()});
}

json unsaved_answer_view(const std::string& chat_id) {
  auto& k = kept_answers();
  std::lock_guard lk(k.mu);
  auto it = k.find(chat_id);
  if (it == k.kept.end()) return nullptr;
  return json{{"at", it->at}, {"error", it->error}};
}

KeptAnswer store_kept_answer(store::ChatStore& store, const std::string& chat_id, store::Chat* stored_chat) {
  auto kept = copy_of(chat_id);
  if (!kept) return KeptAnswer::None;
  auto stored = store::load_chat(store, chat_id);
  if (stored && !continues(*stored, *kept)) {
    base::diag_log("WARN", "turn: the unsaved answer of chat=" + chat_id +
                               " is dropped: the chat has changed since its save failed");
    forget(chat_id, kept->at);
    return KeptAnswer::None;
  }
  if (auto r = merge_and_save_chat(store, kept->chat); !r) {
    base::diag_log("ERROR", "turn: the unsaved answer of chat=" + chat_id + " could not be stored again: " + r.error());
    return KeptAnswer::Failed;
  }
  base::diag_log("INFO", "turn: the unsaved answer of chat=" + chat_id + " is stored");
  forget(chat_id, kept->at);
  if (stored_chat) *stored_chat = std::move(kept->chat);
  return KeptAnswer::Stored;
}

llm::TurnEvent save_failed_event(const std::string& error, const ToolCallSummary& summary, bool can_resume) {
  llm::TurnEvent ev = stop_reason_message(kSaveFailedReason, kSaveFailedCode, error, summary, can_resume);
  json data = json::parse(ev.data, nullptr, false);
  data["hint"] = kSaveFailedHint;
  // Asking the model again is not what helps: the store must take the write first.
  data["retryable"] = false;
  return *llm::TurnEvent::make("terminal", data);
}

llm::EventReceiver kept_answer_stored_stream(const store::Chat& chat) {
  auto [tx, rx] = llm::make_event_channel(llm::kTurnEventCapacity);
  tx.send(*llm::TurnEvent::make("done", json{{"chars", core::utf8_length(last_answer(chat))}, {"type", "done"}}));
  return std::move(rx);
}

}  // namespace qyx::runner
