#include "runner/checkpoint.hpp"

#include <set>

#include "common/core/json_value.hpp"
#include "common/core/time.hpp"
#include "runner/turn_tasks.hpp"
#include "store/chat_ops.hpp"

namespace qyx::runner {

using nlohmann::json;

std::uint64_t checkpoint_interval_secs() { return env_count("QYX_CHECKPOINT_SECS", kDefaultCheckpointSecs); }

std::string tool_event_key(const json& record) {
  const std::string kind = core::string_member(record, "kind");
  if (kind == "assistant") return "assistant|" + core::string_member(record, "text");
  return kind + "|" + core::string_member(record, "id") + "|" + core::string_member(record, "name");
}

void merge_checkpoint_events(std::vector<json>& stored, const std::vector<json>& log, std::uint64_t turn) {
  if (log.empty()) return;
  std::set<std::string> keys;
  for (const auto& e : stored) keys.insert(tool_event_key(e));
  for (json r : log) {
    if (r.is_object()) r["turn"] = turn;
    if (!keys.insert(tool_event_key(r)).second) continue;
    stored.push_back(std::move(r));
  }
  if (stored.size() > kCheckpointEventsMax)
    stored.erase(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(stored.size() - kCheckpointEventsMax));
}

bool checkpoint_once(const CheckpointInput& in) {
  if (!in.store) return false;
  const auto log = agent::read_cell(in.tool_events);
  const json stats = agent::read_cell(in.stats);
  return in.store->with_db([&](sqlite3* db) {
    if (in.still_current && !in.still_current()) return false;
    auto chat = store::load_chat_locked(db, in.chat_id);
    if (!chat) return false;
    merge_checkpoint_events(chat->tool_events, log, in.turn);
    chat->stats = stats;
    chat->updated_at = core::now_rfc3339();
    return store::save_chat_locked(db, *chat);
  });
}

CheckpointStop spawn_checkpoint_task(CheckpointInput in) {
  CheckpointStop handle;
  const std::uint64_t secs = checkpoint_interval_secs();
  if (secs == 0) return handle;
  const auto interval = std::chrono::seconds(std::min<std::uint64_t>(secs, 1ull << 32));
  turn_tasks().spawn([in = std::move(in), stop = handle.token(), interval](std::stop_token shutdown) {
    std::stop_source both;
    std::stop_callback on_stop(stop, [&] { both.request_stop(); });
    std::stop_callback on_shutdown(shutdown, [&] { both.request_stop(); });
    while (sleep_for(both.get_token(), interval)) checkpoint_once(in);
  });
  return handle;
}

}  // namespace qyx::runner
