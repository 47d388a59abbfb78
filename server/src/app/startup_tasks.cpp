#include "app/startup_tasks.hpp"

#include <chrono>
#include <thread>

#include "app/background_tasks.hpp"
#include "base/diag_log.hpp"
#include "common/core/time.hpp"
#include "llm/profile_store.hpp"
#include "ops/quality.hpp"
#include "runner/recent_terms.hpp"
#include "store/chat_lists.hpp"
#include "store/chat_ops.hpp"
#include "update/update_state.hpp"

namespace qyx::app {

std::size_t backfill_artifact_ledgers(store::ChatStore& store, const TermCollector& collect) {
  std::size_t changed = 0;
  const std::vector<std::string> ids = store::list_chat_ids(store);
  store::in_one_transaction(store, [&](sqlite3* db) {
    for (const std::string& id : ids) {
      auto chat = store::load_chat_locked(db, id);
      if (!chat) continue;
      std::vector<std::string> fresh =
          collect ? collect(*chat) : runner::collect_recent_terms({}, chat->tool_events, chat->messages);
      if (fresh.empty() || fresh == chat->artifact_ledger) continue;
      chat->artifact_ledger = std::move(fresh);
      chat->updated_at = core::now_rfc3339();
      store::save_chat_locked(db, *chat);
      ++changed;
    }
  });
  return changed;
}

void run_startup_passes(store::ChatStore& store) {
  if (auto n = store::count_pending_chats(store); n > 0)
    base::diag_log("INFO", "preserved stale pending chats for manual resume: " + std::to_string(n));
  llm::sync_profiles_at_start(store);
  if (auto n = update::prune_update_dir(); n > 0)
    base::diag_log("INFO", "update prune: removed " + std::to_string(n) + " stale staged item(s)");
  if (auto n = backfill_artifact_ledgers(store); n > 0)
    base::diag_log("INFO", "backfilled artifact ledgers: " + std::to_string(n));
}

void start_quality_thread(store::ChatStorePtr store) {
  std::thread([store = std::move(store)] {
    for (;;) {
      ops::build_quality_report(store);
      std::this_thread::sleep_for(std::chrono::seconds(300));
    }
  }).detach();
}

void pricing_refresh_task() { spawn_pricing_refresh(); }
void update_confirm_task() { spawn_update_confirm(); }
void embed_warmup_task() { spawn_embed_warmup(); }

}  // namespace qyx::app
