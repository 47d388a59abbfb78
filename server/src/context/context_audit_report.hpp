// The report over context_audit.jsonl (the current file only): the latest audits, optionally
// of one chat, one entry per audit id (its last line), newest first, and their aggregates.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qyx::context {

inline constexpr std::uint64_t kAuditReportMax = 200;

// {"aggregate", "chat", "latest", "ok", "recent"}; `limit` is clamped to 1..200. A missing
// file or lines that are not JSON give fewer entries, down to the empty report.
nlohmann::json context_audit_report(const std::optional<std::string>& chat, std::uint64_t limit);

}  // namespace qyx::context
