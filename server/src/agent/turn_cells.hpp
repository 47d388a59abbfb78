// What a turn shares with its caller and its tool calls: locked cells, the planner's choice a
// tool leaves for the next round, and the handle of the stored chat the turn belongs to.
#pragma once
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qyx::store {
class ChatStore;
using ChatStorePtr = std::shared_ptr<ChatStore>;
}  // namespace qyx::store

namespace qyx::agent {

// A value the turn and its tool calls share, each locking it for one read or one write and
// never across a wait.
template <class T>
struct SharedCell {
  std::mutex mu;
  T value{};
};
template <class T>
using SharedCellPtr = std::shared_ptr<SharedCell<T>>;

template <class T>
SharedCellPtr<T> make_cell(T value = T{}) {
  auto c = std::make_shared<SharedCell<T>>();
  c->value = std::move(value);
  return c;
}

// A copy of the cell's value; an absent cell reads as empty.
template <class T>
T read_cell(const SharedCellPtr<T>& cell) {
  if (!cell) return T{};
  std::lock_guard lk(cell->mu);
  return cell->value;
}

// Runs `f` on the cell's value under its lock (one read or one write); nothing without a cell.
template <class T, class F>
void with_cell(const SharedCellPtr<T>& cell, F&& f) {
  if (!cell) return;
  std::lock_guard lk(cell->mu);
  f(cell->value);
}

// The planner's answer that the self-tune tool leaves for the turn's next round head.
struct PlannerChoice {
  std::optional<std::string> skill;
  std::optional<std::string> thinking;  // "off", "low", "medium" or "high"
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::vector<std::string> tool_packs;
  std::vector<std::string> mcp_servers;
  std::vector<std::string> skills;
};

// The stored chat a turn belongs to. Without one the turn writes no trace, saves nothing and
// takes no injected messages, plans, forced queue items or sub-agent results.
struct ChatHandle {
  std::string chat_id;
  std::string user_text;  // the chat's newest user message
  store::ChatStorePtr store;
  SharedCellPtr<std::optional<PlannerChoice>> pending_plan = make_cell<std::optional<PlannerChoice>>();
  SharedCellPtr<std::vector<std::string>> chat_images = make_cell<std::vector<std::string>>();
  // What the user sent into the running turn and the model has read (forced queue items and
  // injected messages), oldest first, each {"text", "images"}: the chat's owner stores each as a
  // user message where the model read it, before the answer that may rest on it.
  SharedCellPtr<std::vector<nlohmann::json>> user_sent = make_cell<std::vector<nlohmann::json>>();
  // Stores the turn's conversation as the chat's resume point when set and it returns true (the
  // chat's owner then writes its own unsaved fields with it); else only the stored
  // resume_messages change.
  std::function<bool(const std::vector<nlohmann::json>&)> store_conversation;
};
using ChatHandlePtr = std::shared_ptr<ChatHandle>;

}  // namespace qyx::agent
