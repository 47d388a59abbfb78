/*
 * Reads the enrichment mode from the environment and, when it is shadow, appends a compact JSON
 * line about a tool's text to a size-limited log in the data folder.
 */
#include "context/enrich_mode.hpp"

#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/core/log_file.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"

namespace qyx::context {

std::string enrich_mode() {
  auto v = core::env_get("QYX_ENRICH");
  if (!v) return "auto";
  std::string mode = core::ascii_lower(*v);
  if (mode == "on" || mode == "off" || mode == "shadow") return mode;
  return "auto";
}

void log_enrich_shadow(std::string_view tool, std::string_view text) {
  // Checked before the folder is created, so the other modes leave the disk untouched.
  if (enrich_mode() != "shadow") return;
  const auto logs = base::resolve_data_dir() / "logs";
  if (!core::ensure_dir(logs)) return;
  // Only the length of the text is recorded, not the text itself.
  nlohmann::json line = {{"chars", core::utf8_length(text)}, {"tool", std::string(tool)}, {"ts", core::now_rfc3339()}};
  // One write per line under the log lock, so lines of concurrent turns never interleave.
  core::append_log_line(core::LogFile{logs / "enrich.jsonl", kEnrichLogBytes, 1, 0600, false}, core::json_compact(line));
}

}  // namespace qyx::context
