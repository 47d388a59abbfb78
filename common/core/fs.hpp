// Files the system owns: private folders, atomic replacement, appends.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::core {

namespace fs = std::filesystem;

// Creates the folder and its missing parents; folders this call creates get mode 0700.
std::expected<void, std::string> ensure_dir(const fs::path& dir);

// Replaces `path` with `data` so that a reader, a crash or a kill at any moment finds the old
// file or the new one, whole: the data goes to a temporary file of a unique name in the same
// folder (created exclusively with `mode`, synced, closed), which is renamed over `path`, and
// the folder is synced. The target is never removed first; on any failure it stays as it was
// and the error names it. Temporaries that killed writers left for this target are removed
// after a successful write. Safe from many threads and processes at once (the last rename
// wins). The parent folder is created. `mode` is 0600 by default: files may hold chats, keys
// or tokens.
std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view data,
                                              unsigned mode = 0600);

// Calls a writer may have made around the rename of write_atomic: `before_rename` once the
// temporary file is complete, synced and closed; `after_rename` after the rename, whether it
// succeeded or not. What they throw leaves write_atomic as it stands (a complete temporary
// file stays behind before the rename); the index's crash tests stop a write there.
struct AtomicWriteHooks {
  void (*before_rename)() = nullptr;
  void (*after_rename)() = nullptr;
};
std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view data, unsigned mode,
                                              const AtomicWriteHooks& hooks);
// The same for data given in pieces, written in their order with gathered writes: a writer that
// keeps the parts of a large file need not copy them into one buffer first.
std::expected<void, std::string> write_atomic(const fs::path& path, std::span<const std::string_view> pieces,
                                              unsigned mode, const AtomicWriteHooks& hooks);

// As write_atomic, without the disk syncs, for caches that are made again when lost: a reader
// or a kill still finds the old file or the new one whole, while a power loss may take it back
// to an older or a broken one, which such a cache's reader counts as absent. Many writers
// syncing at once would queue behind each other's syncs.
std::expected<void, std::string> write_cache_atomic(const fs::path& path, std::string_view data, unsigned mode = 0600);

// Several files of one folder, each replaced as write_atomic replaces one, for the writers of
// many files at once: the temporaries are written first, then their data is synced (side by
// side, not one after another), then each is renamed over its target and the folder is synced
// once. Nothing is
// replaced before commit(); a batch that is not committed removes its temporaries. On a failure
// of a rename the files renamed before it stay new, the rest old. `hooks` are called around each
// rename.
class AtomicBatch {
 public:
  explicit AtomicBatch(fs::path dir, unsigned mode = 0600, AtomicWriteHooks hooks = {});
  ~AtomicBatch();
  AtomicBatch(const AtomicBatch&) = delete;
  AtomicBatch& operator=(const AtomicBatch&) = delete;

  // Writes the temporary of `name` (a plain file name in the folder).
  std::expected<void, std::string> add(const std::string& name, std::string_view data);
  std::expected<void, std::string> commit();
  // The file whose sync or rename made commit() fail (empty for the folder's own sync).
  const fs::path& failed() const { return failed_; }

 private:
  struct Pending {
    fs::path tmp;
    fs::path target;
  };
  fs::path dir_;
  unsigned mode_;
  AtomicWriteHooks hooks_;
  std::vector<Pending> pending_;
  fs::path failed_;
};

// The parts of a temporary file's name as write_atomic and AtomicBatch make it ("." + the
// target's name, cut to 200 bytes, + ".tmp-" + the writer's pid + "-" + a number): that name
// and the pid. Nothing for any other name.
struct TempFileName {
  std::string target;
  std::int64_t pid = 0;
};
std::optional<TempFileName> parse_temp_file_name(std::string_view name);

// Flushes a folder's entries (renames and new names in it) to disk. A file system that cannot
// sync a folder (EINVAL, ENOTSUP) is no failure.
std::expected<void, std::string> sync_dir(const fs::path& dir);
// Flushes every regular file and folder of the tree under `root` (links are not followed), the
// folders after their entries, so a rename of `root` afterwards moves a complete tree.
std::expected<void, std::string> sync_tree(const fs::path& root);

// Writes all of `data` to the open `fd` (short writes and interruptions retried); an error
// names `path`.
std::expected<void, std::string> write_fd(int fd, std::string_view data, const fs::path& path);
// Appends data to the file (created with `mode` when missing) in one write call.
std::expected<void, std::string> append_file(const fs::path& path, std::string_view data,
                                             unsigned mode = 0600);

// Whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);
// Why read_file gave nothing, in the system's words (os_error_text).
std::string read_error_text(const fs::path& path);

// Whether `inner` is `outer` or lies below it, comparing whole components of the paths as given
// (canonical paths for a real answer).
bool path_is_within(const fs::path& inner, const fs::path& outer);

}  // namespace qyx::core
