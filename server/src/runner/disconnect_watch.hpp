// The client-disconnect watch of a generation: the turn's event stream tells it when its reader
// has gone, and only then does it act. The body ends right after the final event, and that end,
// like a reader leaving after it, costs nothing; a reader that leaves mid-turn is given
// QYX_DISCONNECT_GRACE_SECS on a thread of the turn machinery, after which the generation is
// cancelled and the chat's running background jobs are given up.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/rt/cancel_cell.hpp"
#include "hub/hub_dispatch.hpp"
#include "hub/job_registry.hpp"
#include "llm/turn_event.hpp"
#include "runner/generation_registry.hpp"

namespace qyx::runner {

inline constexpr std::uint64_t kDefaultDisconnectGraceSecs = 86400;

// QYX_DISCONNECT_GRACE_SECS (0: act at once).
std::uint64_t disconnect_grace_secs();

struct DisconnectWatch {
  std::shared_ptr<rt::CancelCell> cancel;
  std::string chat_id;
  hub::HubDispatchPtr hub;  // null: no client to tell
  GenerationRegistryPtr registry;
  std::shared_ptr<std::atomic<bool>> done;  // set by the generation just before its final event
  hub::JobRegistry* jobs = nullptr;         // null: the process's
};

// Watches the reader of `events` (the turn's stream); the watch holds no sender of it.
void start_disconnect_watch(const llm::EventSender& events, DisconnectWatch watch);

}  // namespace qyx::runner
