// The quality report over all stored chats: token totals, failed tool calls and the error
// records of the turn traces.
#pragma once
#include <nlohmann/json.hpp>

#include "store/chat_store.hpp"

namespace qyx::ops {

// Builds the report anew from every stored chat and the trace folder, writes quality/report.json
// (atomically) and appends the failures this process has not logged before to
// quality/errors.jsonl. One build runs at a time. Never fails: unreadable input is skipped and a
// failed write leaves the report still returned.
nlohmann::json build_quality_report(const store::ChatStorePtr& store);

}  // namespace qyx::ops
