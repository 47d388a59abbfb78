// The client-disconnect watch of a generation: it holds a sender of the turn's event stream
// only to learn when the reader has gone. The body ends right after the final event, and that
// end, like a reader leaving after it, ends the watch; a reader that leaves mid-turn is given
// QYX_DISCONNECT_GRACE_SECS, after which the generation is cancelled and the chat's running
// background jobs are given up.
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
  llm::EventSender events;
  std::shared_ptr<rt::CancelCell> cancel;
  std::string chat_id;
  hub::HubDispatchPtr hub;  // null: no client to tell
  GenerationRegistryPtr registry;
  std::shared_ptr<std::atomic<bool>> done;  // set by the generation just before its final event
  hub::JobRegistry* jobs = nullptr;         // null: the process's
};

// Starts the watch on a thread of its own.
void spawn_disconnect_watch(DisconnectWatch watch);

}  // namespace qyx::runner
