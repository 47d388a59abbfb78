#include "context/context_audit_log.hpp"

#include <mutex>
#include <system_error>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/redact_json.hpp"

namespace qyx::context {

namespace fs = std::filesystem;

fs::path context_audit_path() { return base::resolve_data_dir() / "context_audit.jsonl"; }

void append_context_audit(const nlohmann::json& entry) {
  static std::mutex mu;
  // Not core::append_log_line: its credential masking of the text would rewrite the entry's
  // JSON; the same masking goes over its texts instead.
  nlohmann::json masked = entry;
  core::redact_secrets_in(masked);
  std::string line = masked.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  const fs::path path = context_audit_path();
  std::lock_guard lk(mu);
  (void)core::ensure_dir(path.parent_path());
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size > kAuditRotateBytes) {
    fs::path old = path;
    old += ".1";
    fs::rename(path, old, ec);
  }
  (void)core::append_file(path, line);
}

}  // namespace qyx::context
