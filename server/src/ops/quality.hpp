// The quality report over all stored chats.
#pragma once
#include "store/chat_store.hpp"

namespace qyx::ops {

// Writes quality/report.json and quality/errors.jsonl; the aggregation is not built yet.
void build_quality_report(const store::ChatStorePtr& store);

}  // namespace qyx::ops
