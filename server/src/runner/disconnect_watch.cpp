#include "runner/disconnect_watch.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/diag_log.hpp"
#include "common/core/fill.hpp"
#include "runner/turn_tasks.hpp"
#include "store/trace.hpp"

namespace qyx::runner {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::uint64_t disconnect_grace_secs() { return env_count("QYX_DISCONNECT_GRACE_SECS", kDefaultDisconnectGraceSecs); }

namespace {

// Waits out the grace; true when the generation is still running at its end. It ends early
// when the generation finishes (its owner lets go of the cell) or the process stops.
bool grace_passes(const DisconnectWatch& w, std::uint64_t secs, std::stop_token stop) {
  const auto deadline = Clock::now() + std::chrono::seconds(std::min<std::uint64_t>(secs, 1ull << 32));
  std::stop_callback wake(stop, [cell = w.cancel] { cell->wake(); });
  for (;;) {
    if (stop.stop_requested() || w.done->load() || w.cancel->owner_gone()) return false;
    const auto seen = w.cancel->epoch();
    if (Clock::now() >= deadline) return true;
    if (stop.stop_requested() || w.done->load() || w.cancel->owner_gone()) return false;
    w.cancel->wait_change(seen, deadline);
  }
}

// The reader left mid-turn: the grace, then the cancel.
void after_disconnect(const DisconnectWatch& w, std::stop_token stop) {
  const std::uint64_t grace = disconnect_grace_secs();
  if (grace > 0) {
    store::trace_event(w.chat_id, "disconnect_grace", json{{"seconds", grace}});
    if (!grace_passes(w, grace, stop)) return;
  }
  if (!w.cancel->owner_gone()) w.cancel->cancel();
  hub::JobRegistry& jobs = w.jobs ? *w.jobs : hub::job_registry();
  const std::size_t orphaned = jobs.orphan_chat_jobs(w.chat_id);
  // local_cancel ends every process of the client's job runner, so it is held back while
  // another chat's generation may still need them, unless this chat had jobs to give up.
  const bool others = w.registry && w.registry->has_other_than(w.chat_id);
  if ((!others || orphaned > 0) && w.hub) (void)w.hub->dispatch_job("local_cancel", json::object(), 900, stop);
  if (orphaned > 0)
    base::diag_log("WARN", core::fill("orphaned {} job(s) after client disconnect chat={}", orphaned, w.chat_id));
}

}  // namespace

void start_disconnect_watch(const llm::EventSender& events, DisconnectWatch w) {
  // Runs on the thread that drops the reader; a turn that has ended (its final event sent, or
  // its generation gone) needs nothing more.
  events.on_receiver_gone([w = std::move(w)]() mutable {
    if (w.done->load() || w.cancel->owner_gone()) return;
    const std::string chat_id = w.chat_id;
    const auto cancel = w.cancel;
    try {
      turn_tasks().spawn([w = std::move(w)](std::stop_token stop) { after_disconnect(w, stop); });
    } catch (const std::exception& e) {
      // Without a thread for the grace nobody would ever end a turn whose reader has gone: it
      // is cancelled at once instead.
      base::diag_log("ERROR", core::fill("disconnect watch chat={}: {}; cancelled without the grace", chat_id, e.what()));
      if (!cancel->owner_gone()) cancel->cancel();
    }
  });
}

}  // namespace qyx::runner
