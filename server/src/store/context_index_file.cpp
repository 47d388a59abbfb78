#include "store/context_index_file.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"

namespace qyx::store {
namespace {

using core::FieldOps;
using core::RecordSpec;

constexpr FieldOps kEntryFields[] = {
    core::required<&IndexEntry::id>("id"),
    core::required<&IndexEntry::role>("role"),
    core::required<&IndexEntry::seq>("seq"),
    core::required<&IndexEntry::text>("text"),
    core::required<&IndexEntry::hash>("hash"),
    core::field<&IndexEntry::vec>("vec"),
};

constexpr FieldOps kFileFields[] = {
    core::required<&IndexFile::version>("version"),
    core::required<&IndexFile::model>("model"),
    core::required<&IndexFile::source>("source"),
    core::required<&IndexFile::entries>("entries"),
};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace
}  // namespace qyx::store

template <>
struct qyx::core::RecordTraits<qyx::store::IndexEntry> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"Entry", store::kEntryFields};
    return s;
  }
};
template <>
struct qyx::core::RecordTraits<qyx::store::IndexFile> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"IndexFile", store::kFileFields};
    return s;
  }
};

namespace qyx::store {

std::filesystem::path context_index_dir(std::string_view chat_id) {
  std::string name;
  name.reserve(chat_id.size() + 5);
  for (std::size_t i = 0; i < chat_id.size();) {
    const std::size_t at = i;
    core::decode_utf8(chat_id, i);  // one "_" per character (or ill-formed subpart)
    name += i - at == 1 && ascii_alnum(chat_id[at]) ? chat_id[at] : '_';
  }
  name += ".json";
  return base::resolve_data_dir() / "context_index" / name;
}

std::expected<IndexFile, std::string> parse_index_file(std::string_view bytes) {
  auto r = core::read_json_text<IndexFile>(bytes);
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

void append_f32(std::string& out, float v) { core::append_f32(out, v); }

std::string index_file_to_text(const IndexFile& file) { return core::write_json_text(file, false); }

std::expected<void, std::string> write_index_file(const std::filesystem::path& path, const IndexFile& file) {
  return core::write_atomic(path, index_file_to_text(file));
}

namespace {

// The newest text asked for each path, until it is on disk; one thread writes them in turn.
class PendingWrites {
 public:
  ~PendingWrites() {
    if (thread_.joinable()) thread_.join();
  }

  void put(const std::filesystem::path& path, std::string text) {
    {
      std::lock_guard lk(mu_);
      Pending& p = pending_[path];
      p.text = std::make_shared<const std::string>(std::move(text));
      ++p.version;
      if (!running_) {
        // The last writer has left run() (or none was started): join it before starting one.
        if (thread_.joinable()) thread_.join();
        running_ = true;
        thread_ = std::thread([this] { run(); });
      }
    }
    cv_.notify_all();
  }

  std::optional<std::string> get(const std::filesystem::path& path) {
    std::lock_guard lk(mu_);
    const auto it = pending_.find(path);
    if (it == pending_.end()) return std::nullopt;
    return *it->second.text;
  }

  void flush() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return pending_.empty(); });
  }

 private:
  struct Pending {
    std::shared_ptr<const std::string> text;
    std::uint64_t version = 0;
  };

  // Ends once nothing is left to write, so a quiet server keeps no writer; the next write starts
  // one again. The files asked for before the process ends are kept.
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (pending_.empty()) {
        running_ = false;
        return;
      }
      const auto it = pending_.begin();
      const std::filesystem::path path = it->first;
      const std::shared_ptr<const std::string> text = it->second.text;
      const std::uint64_t version = it->second.version;
      lk.unlock();
      // A cache, so not synced to the disk (syncs of many files at once queue behind each
      // other): a failed or lost write leaves the older file, and the next recall embeds again.
      // A data folder removed meanwhile is not made again for it.
      std::error_code ec;
      if (std::filesystem::is_directory(path.parent_path().parent_path(), ec)) (void)core::write_cache_atomic(path, *text);
      lk.lock();
      if (const auto now = pending_.find(path); now != pending_.end() && now->second.version == version)
        pending_.erase(now);
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::filesystem::path, Pending> pending_;
  bool running_ = false;
  std::thread thread_;
};

PendingWrites& pending_writes() {
  static PendingWrites w;
  return w;
}

}  // namespace

void write_index_file_soon(const std::filesystem::path& path, const IndexFile& file) {
  pending_writes().put(path, index_file_to_text(file));
}

std::optional<std::string> read_index_text(const std::filesystem::path& path) {
  if (auto pending = pending_writes().get(path)) return pending;
  return core::read_file(path);
}

void flush_index_writes() { pending_writes().flush(); }

}  // namespace qyx::store
