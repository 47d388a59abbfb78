/*
 * Adds one line to system.jsonl, holding the trace lock while the folder is made and the line
 * appended.
 */
#include "ops/system_trace.hpp"

#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/core/time.hpp"
#include "store/trace.hpp"

namespace qyx::ops {

void record_server_start(const nlohmann::json& fields) {
  nlohmann::json line = fields.is_object() ? fields : nlohmann::json::object();
  // Set after the copy, so they replace members of the same name.
  line["ts"] = core::now_rfc3339();
  line["kind"] = "server_start";
  std::lock_guard lk(store::trace_lock());
  auto dir = store::trace_dir();
  if (!core::ensure_dir(dir)) return;
  (void)core::append_file(dir / "system.jsonl", core::json_compact(line) + "\n");
}

}  // namespace qyx::ops
