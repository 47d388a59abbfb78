#include "app/startup_tasks.hpp"

#include <chrono>
#include <thread>

#include "ops/quality.hpp"

namespace qyx::app {

// The passes (stale pending chats, LLM snapshots, staged updates, artifact ledgers) need the
// chat operations and the LLM settings; until those exist there is nothing to pass over.
void run_startup_passes(const store::ChatStorePtr&) {}

void start_quality_thread(store::ChatStorePtr store) {
  std::thread([store = std::move(store)] {
    for (;;) {
      ops::build_quality_report(store);
      std::this_thread::sleep_for(std::chrono::seconds(300));
    }
  }).detach();
}

void pricing_refresh_task() {}
void update_confirm_task() {}
void embed_warmup_task() {}

}  // namespace qyx::app
