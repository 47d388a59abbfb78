// The checkpoint task of a running turn: every QYX_CHECKPOINT_SECS seconds it stores the
// turn's tool events (without duplicates, the newest 2000) and its stats in the chat, so a page
// that reloads, or a restarted server, sees the turn's progress and not only its end.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/turn_cells.hpp"
#include "store/chat_store.hpp"

namespace qyx::runner {

inline constexpr std::uint64_t kDefaultCheckpointSecs = 2;
inline constexpr std::size_t kCheckpointEventsMax = 2000;

// QYX_CHECKPOINT_SECS (0: no checkpoints).
std::uint64_t checkpoint_interval_secs();

struct CheckpointInput {
  store::ChatStorePtr store;
  std::string chat_id;
  agent::SharedCellPtr<std::vector<nlohmann::json>> tool_events;
  agent::SharedCellPtr<nlohmann::json> stats;
  std::uint64_t turn = 0;
  // Asked under the store's lock; false once the generation was superseded. Empty: always.
  std::function<bool()> still_current;
};

// "assistant|<text>" for an assistant record, else "<kind>|<id>|<name>" (missing or non-text
// members read as "").
std::string tool_event_key(const nlohmann::json& record);

// Appends the records of `log` not yet in `stored` (by key), each with `turn` set, then keeps
// the newest kCheckpointEventsMax.
void merge_checkpoint_events(std::vector<nlohmann::json>& stored, const std::vector<nlohmann::json>& log,
                             std::uint64_t turn);

// One checkpoint under one hold of the store's lock: tool_events, stats and updated_at only,
// so a page edit or an in-flight list saved since is never overwritten. False when the chat is
// gone, the generation was superseded, or the save failed.
bool checkpoint_once(const CheckpointInput& in);

// Stops a running checkpoint task at its next wake-up; a checkpoint already under way completes.
class CheckpointStop {
 public:
  void stop() { src_.request_stop(); }
  std::stop_token token() const { return src_.get_token(); }

 private:
  std::stop_source src_;
};

// Schedules the turn's checkpoints unless the interval is 0 (every running turn's are taken on one
// thread); either way the stop handle.
CheckpointStop spawn_checkpoint_task(CheckpointInput in);

}  // namespace qyx::runner
