#include "store/trace.hpp"

#include <atomic>
#include <functional>

#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/ids.hpp"
#include "common/core/json_write.hpp"
#include "common/core/redact_json.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"

namespace qyx::store {

namespace {
std::atomic<std::uint64_t> g_next_seq{1};

// The writes of one chat's trace take their numbers and append in one order under a lock of
// that chat's (one of a few, by its id); other chats' writes go on meanwhile, so the turns of
// many chats never queue behind one another's payloads.
std::mutex& chat_trace_lock(const std::string& chat_id) {
  static std::mutex locks[64];
  return locks[std::hash<std::string>{}(chat_id) % 64];
}

bool tracing_off() {
  auto v = core::env_get("QYX_TRACE");
  return v && core::trim(*v) == "0";
}
}  // namespace

std::mutex& trace_lock() {
  static std::mutex m;
  return m;
}

std::filesystem::path trace_dir() {
  if (auto d = core::env_get("QYX_TRACE_DIR"); d && !core::trim(*d).empty()) return *d;
  return base::resolve_data_dir() / "traces";
}

std::filesystem::path trace_file_path(const std::string& chat_id) { return trace_dir() / (chat_id + ".jsonl"); }

void trace_event(const std::string& chat_id, const std::string& kind, nlohmann::json payload) {
  if (tracing_off()) return;
  std::lock_guard lk(chat_trace_lock(chat_id));
  auto dir = trace_dir();
  (void)core::ensure_dir(dir);
  nlohmann::json line = nlohmann::json::object();
  line["ts"] = core::now_rfc3339();
  line["seq"] = g_next_seq++;
  line["chat"] = chat_id;
  line["kind"] = kind;
  if (payload.is_object()) {
    for (auto& [k, v] : payload.items()) {
      if (k == "ts" || k == "seq" || k == "chat" || k == "kind") continue;
      line[k] = std::move(v);
    }
  }
  if (!core::is_safe_id(chat_id)) return;
  core::mask_known_secrets_in(line);
  (void)core::append_file(dir / (chat_id + ".jsonl"), core::json_compact(line) + "\n");
}

std::uint64_t peek_trace_seq() { return g_next_seq.load(); }

}  // namespace qyx::store
