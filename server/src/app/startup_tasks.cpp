#include "app/startup_tasks.hpp"

#include "app/background_tasks.hpp"
#include "base/diag_log.hpp"
#include "common/rt/pause.hpp"
#include "common/rt/stop_group.hpp"
#include "llm/profile_store.hpp"
#include "ops/quality.hpp"
#include "runner/recent_terms.hpp"
#include "store/chat_lists.hpp"
#include "store/chat_ops.hpp"
#include "store/sqlite.hpp"
#include "update/update_restart.hpp"
#include "update/update_state.hpp"

namespace qyx::app {

std::expected<std::size_t, store::StoreError> backfill_artifact_ledgers(store::ChatStore& store,
                                                                        const TermCollector& collect) {
  // A chat not saved since its ledger was rebuilt by this rule has the same history, so the same
  // fresh ledger: only the others are loaded. A collector given by the caller is no known rule:
  // it sees every chat and marks none.
  const std::string rule = std::to_string(kLedgerRule);
  auto ids = store::select_chat_ids(store, collect ? std::string("SELECT id FROM chats")
                                                   : "SELECT id FROM chats WHERE ledger_rule IS NOT " + rule);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::function<void(sqlite3*, const std::string&)> mark;
  if (!collect) mark = [&](sqlite3* db, const std::string& id) {
    store::Stmt st = store::kept_statement(db, "UPDATE chats SET ledger_rule=" + rule + " WHERE id=?1");
    if (!st.ok() || !st.bind(1, id).run())
      base::diag_log("WARN", "artifact ledger of chat " + id + " not marked rebuilt: " + store::sqlite_error(db));
  };
  return store::update_chats(store, *ids, [&](store::Chat& chat) {
    std::vector<std::string> fresh =
        collect ? collect(chat) : runner::collect_recent_terms({}, chat.tool_events, chat.messages);
    if (fresh.empty() || fresh == chat.artifact_ledger) return false;
    chat.artifact_ledger = std::move(fresh);
    // updated_at is the chat's last activity, which the list is ordered by: a ledger rebuilt at
    // start is none.
    return true;
  }, mark, store::PassScope::DocWrite);
}

namespace {

// One INFO line with the count when a pass saved anything; a WARN line when it failed.
void log_pass(const std::expected<std::size_t, store::StoreError>& r, const char* pass, const std::string& done) {
  if (!r)
    base::diag_log("WARN", std::string("start-up pass failed: ") + pass + ": " + r.error().message);
  else if (*r > 0)
    base::diag_log("INFO", done + ": " + std::to_string(*r));
}

}  // namespace

void run_startup_passes(store::ChatStore& store) {
  log_pass(store::count_pending_chats(store), "pending chats", "preserved stale pending chats for manual resume");
  log_pass(llm::sync_profiles_at_start(store), "LLM snapshots", "gave chats their LLM snapshot");
  // Staged packages do not outlive the process that checked them.
  if (auto n = update::prune_update_dir(); n > 0)
    base::diag_log("INFO", "update prune: removed " + std::to_string(n) + " stale staged item(s)");
  // Folders of restart helpers that were ended before they could remove their own.
  if (auto n = update::prune_restart_helpers(); n > 0)
    base::diag_log("INFO", "update restart: removed " + std::to_string(n) + " leftover helper folder(s)");
  log_pass(backfill_artifact_ledgers(store), "artifact ledgers", "backfilled artifact ledgers");
}

void run_quality_loop(std::stop_token stop, const store::ChatStorePtr& store, std::chrono::milliseconds interval) {
  do {
    ops::build_quality_report(store);
  } while (rt::pause_for(interval, stop));
}

void start_quality_thread(store::ChatStorePtr store, rt::StopGroup& owner) {
  // A thread that cannot be started leaves the report unbuilt; the server goes on without it.
  (void)owner.spawn([store = std::move(store)](std::stop_token stop) { run_quality_loop(std::move(stop), store); });
}

void pricing_refresh_task() { spawn_pricing_refresh(); }
void update_confirm_task(rt::StopGroup& owner, std::optional<CountedBoot> counted) {
  spawn_update_confirm(owner, std::move(counted));
}
void embed_warmup_task() { spawn_embed_warmup(); }

}  // namespace qyx::app
