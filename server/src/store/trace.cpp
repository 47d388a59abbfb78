#include "store/trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <expected>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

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

// The trace files open now, kept for their next lines: opening and closing a file a line took
// the process's file table lock, which dozens of concurrent turns (and their sockets) contend
// for, and a stat of the folder besides. A file removed or replaced meanwhile is opened again.
// Closed together when a burst of turns ends (close_trace_files).
class OpenTraces {
 public:
  std::expected<void, std::string> append(const std::filesystem::path& path, std::string_view line) {
    std::shared_ptr<Fd> fd = open_for(path);
    if (!fd) return std::unexpected("trace: cannot open " + path.string());
    return core::write_fd(fd->fd, line, path);
  }

  void close_all() {
    std::unordered_map<std::string, Slot> gone;
    std::lock_guard lk(mu_);
    gone.swap(slots_);  // each closes once its last write is done
  }

 private:
  struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { ::close(fd); }
  };
  struct Slot {
    std::shared_ptr<Fd> fd;
    std::uint64_t used;
  };
  static constexpr std::size_t kKept = 64;

  static bool still_linked(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
  }

  std::shared_ptr<Fd> open_for(const std::filesystem::path& path) {
    const std::string& key = path.native();
    std::shared_ptr<Fd> kept;
    {
      std::lock_guard lk(mu_);
      if (auto it = slots_.find(key); it != slots_.end()) {
        it->second.used = ++clock_;
        kept = it->second.fd;
      }
    }
    // Outside the lock: the other chats' lines do not wait for this one's system call.
    if (kept && still_linked(kept->fd)) return kept;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT && core::ensure_dir(path.parent_path()))
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    auto held = std::make_shared<Fd>(fd);
    std::lock_guard lk(mu_);
    if (!slots_.contains(key) && slots_.size() >= kKept)
      slots_.erase(std::min_element(slots_.begin(), slots_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      }));
    slots_[key] = Slot{held, ++clock_};
    return held;
  }

  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
  std::uint64_t clock_ = 0;
};

OpenTraces& open_traces() {
  static auto* t = new OpenTraces();  // never destroyed: turns may trace while the process ends
  return *t;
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
  (void)open_traces().append(dir / (chat_id + ".jsonl"), core::json_compact(line) + "\n");
}

void close_trace_files() { open_traces().close_all(); }

std::uint64_t peek_trace_seq() { return g_next_seq.load(); }

}  // namespace qyx::store
