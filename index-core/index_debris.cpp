#include "index-core/index_debris.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <string_view>

#include "common/core/fs.hpp"
#include "index-core/index_files.hpp"

namespace qyx::index {

namespace {

// The files of .qyx itself that index writers write. Those two are written without the index
// lock (the client's marking, the folder check's record): only a gone pid tells of their debris.
constexpr std::string_view kLockedFiles[] = {"aoci.json", "aoci.query.json", "chunks.json"};
constexpr std::string_view kUnlockedFiles[] = {"index.dirty.json", "index.folders.json"};

bool listed(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool writer_gone(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// `sub` empty for .qyx itself, else a shard folder, all of whose files the index writes under
// the lock.
void scan(const fs::path& dir, std::string_view sub, bool lock_held, std::vector<IndexTemporary>& out) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d.get())) {
    auto temp = core::parse_temp_file_name(e->d_name);
    if (!temp || temp->pid == self) continue;  // this process's writes are its own to finish
    const bool locked = !sub.empty() || listed(temp->target, kLockedFiles);
    if (!locked && !listed(temp->target, kUnlockedFiles)) continue;  // not an index file
    if (!writer_gone(temp->pid) && !(locked && lock_held)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({sub.empty() ? std::string(e->d_name) : std::string(sub) + "/" + e->d_name,
                   static_cast<std::uint64_t>(st.st_size)});
  }
}

}  // namespace

std::vector<IndexTemporary> stale_index_temporaries(const fs::path& root, bool lock_held) {
  std::vector<IndexTemporary> out;
  const fs::path dot = qyx_dir(root);
  scan(dot, {}, lock_held, out);
  for (std::string_view sub : {kLayerShardsDir, kChunkShardsDir}) scan(dot / sub, sub, lock_held, out);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

std::uint64_t remove_stale_index_temporaries(const fs::path& root) {
  std::uint64_t removed = 0;
  const fs::path dot = qyx_dir(root);
  for (const auto& t : stale_index_temporaries(root, true))
    if (::unlink((dot / t.path).c_str()) == 0) ++removed;
  return removed;
}

}  // namespace qyx::index
