// Work the start-up hands to the background, and the passes over the stored chats that run
// before the first request.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <chrono>
#include <stop_token>

#include "app/boot_state.hpp"
#include "store/chat_record.hpp"
#include "store/chat_store.hpp"
#include "store/store_error.hpp"

namespace qyx::rt {
class StopGroup;
}

namespace qyx::app {

// Stale pending chats, LLM snapshots, staged update items and leftover restart helper folders,
// artifact ledgers, in that order.
void run_startup_passes(store::ChatStore& store);

using TermCollector = std::function<std::vector<std::string>(const store::Chat&)>;
// The version of the rule the ledgers are rebuilt by (collect_recent_terms from an empty
// ledger): raised when that rule changes, so every chat is rebuilt once more.
inline constexpr int kLedgerRule = 1;
// Rebuilds the artifact ledger of every chat saved since its last rebuild by this rule (every
// chat when `collect` is given); saves only the chats whose ledger changed and returns how many
// of those saves went through, or the store's error.
std::expected<std::size_t, store::StoreError> backfill_artifact_ledgers(store::ChatStore& store,
                                                                        const TermCollector& collect = {});

inline constexpr std::chrono::seconds kQualityInterval{300};

// Builds the quality report, then again after every `interval`, until `stop` is raised.
void run_quality_loop(std::stop_token stop, const store::ChatStorePtr& store,
                      std::chrono::milliseconds interval = kQualityInterval);

// The loops that run for the life of the server belong to `owner`, whose stop ends them.
void start_quality_thread(store::ChatStorePtr store, rt::StopGroup& owner);
void pricing_refresh_task();
// The confirmation confirms only the pending record this process's boot check counted.
void update_confirm_task(rt::StopGroup& owner, std::optional<CountedBoot> counted);
void embed_warmup_task();

}  // namespace qyx::app
