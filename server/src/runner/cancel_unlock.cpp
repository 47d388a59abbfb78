/*
 * Stops a chat's running generation and records in the store that it must not be resumed. Both
 * entry points signal the generation first, then reach the desktop client and the store, and
 * report a store error last, so a failed write holds back none of the other steps. Slow work runs
 * as turn tasks, which take their own copies of the pointers and the chat id because they can
 * outlive the call.
 */
#include "runner/cancel_unlock.hpp"

#include <nlohmann/json.hpp>

#include "base/diag_log.hpp"
#include "common/core/fill.hpp"
#include "runner/turn_merge.hpp"
#include "runner/turn_tasks.hpp"
#include "store/trace.hpp"

namespace qyx::runner {

void cancel_client_jobs(const hub::HubDispatchPtr& hub) {
  if (!hub) return;
  turn_tasks().spawn([hub](std::stop_token stop) {
    (void)hub->dispatch_job("local_cancel", nlohmann::json::object(), 900, stop);
  });
}

std::expected<bool, std::string> cancel_generation(const TurnServices& services, const std::string& chat_id) {
  const bool found = services.generations->signal(chat_id);
  auto stored = update_stored_chat(*services.store, chat_id, [](store::Chat& c) { c.resume_blocked = true; });
  cancel_client_jobs(services.hub);
  if (!stored) return std::unexpected(stored.error());
  return found;
}

namespace {

void clear_unfinished(store::Chat& c) {
  c.pending.clear();
  c.resume_messages.clear();
}

}  // namespace

std::expected<void, std::string> unlock_chat(const TurnServices& services, const std::string& chat_id) {
  // The entry goes before the signal, so the old turn, once it sees the cancel, knows it was
  // unlocked: it stores nothing more and tells its reader there is nothing to resume.
  if (auto cell = services.generations->remove(chat_id); cell && !cell->owner_gone()) cell->cancel();
  cancel_client_jobs(services.hub);
  auto stored = update_stored_chat(*services.store, chat_id, [](store::Chat& c) {
    clear_unfinished(c);
    c.resume_blocked = true;
  });
  store::trace_event(chat_id, "chat_unlock", nlohmann::json::object());
  // The second pass repeats just the clearing and leaves resume_blocked as it finds it. A stop
  // during the wait skips the pass, and its failure is logged because the caller has already been
  // answered.
  turn_tasks().spawn([store = services.store, chat_id](std::stop_token stop) {
    if (!sleep_for(stop, kUnlockCleanupDelay)) return;
    if (auto r = update_stored_chat(*store, chat_id, clear_unfinished); !r)
      base::diag_log("ERROR", core::fill("unlock cleanup failed chat={}: {}", chat_id, r.error()));
  });
  if (!stored) return std::unexpected(stored.error());
  return {};
}

}  // namespace qyx::runner
