// context_audit.jsonl in the data folder: one compact JSON line per audited request and per
// recorded cache usage, moved to context_audit.jsonl.1 once it has grown past 8 MiB.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>

namespace qyx::context {

inline constexpr std::uint64_t kAuditRotateBytes = std::uint64_t(8) << 20;

std::filesystem::path context_audit_path();

// Creates the data folder when missing; when the file is larger than kAuditRotateBytes renames
// it over context_audit.jsonl.1; then appends the entry's line in one write. The three steps
// run under one process-wide lock, so a rotation never takes a line another writer is adding.
// Never fails its caller: a line that cannot be written is lost.
void append_context_audit(const nlohmann::json& entry);

}  // namespace qyx::context
