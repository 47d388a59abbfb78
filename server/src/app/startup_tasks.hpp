// Work the start-up hands to the background, and the passes over the stored chats that run
// before the first request.
#pragma once
#include "store/chat_store.hpp"

namespace qyx::app {

void run_startup_passes(const store::ChatStorePtr& store);
void start_quality_thread(store::ChatStorePtr store);
void pricing_refresh_task();
void update_confirm_task();
void embed_warmup_task();

}  // namespace qyx::app
