// The enrichment mode of tool results (QYX_ENRICH) and the shadow log that records, in shadow
// mode, each enrichment into logs/enrich.jsonl of the data folder.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qyx::context {

// Above this size logs/enrich.jsonl moves to enrich.jsonl.1 (one old copy) before the next line.
inline constexpr std::uint64_t kEnrichLogBytes = 2 * 1024 * 1024;

// QYX_ENRICH lower-cased, untrimmed, read at every call: "on", "off" or "shadow" select that
// mode; anything else, unset included, gives "auto".
std::string enrich_mode();

// In shadow mode appends {"chars","tool","ts"} as one compact line to logs/enrich.jsonl of the
// data folder; in every other mode does nothing. A line that cannot be written is lost silently.
void log_enrich_shadow(std::string_view tool, std::string_view text);

}  // namespace qyx::context
