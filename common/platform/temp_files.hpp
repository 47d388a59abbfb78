// The system's temporary folder and the private entries requests make in it: folders only this
// user can enter and files created fresh, never an entry someone placed under the name first.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::platform {

namespace fs = std::filesystem;

// $TMPDIR when set and not blank, else /tmp.
fs::path temp_dir();

// 16 lower-case hex digits from the kernel's random source.
std::string random_suffix();

// Creates parent/(prefix + suffix()) exclusively with mode 0700. A name already taken (by a
// folder, file or symbolic link, whoever made it) is passed over for the next suffix; after 100
// taken names, or on any other failure, the system's error text.
std::expected<fs::path, std::string> make_private_dir(const fs::path& parent, std::string_view prefix,
                                                      const std::function<std::string()>& suffix = random_suffix);
// The same in temp_dir().
std::expected<fs::path, std::string> make_private_work_dir(std::string_view prefix);

// Writes `data` to a file that does not exist yet (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600); what
// was written is removed again on failure. The failure is the errno value.
std::expected<void, int> write_new_file(const fs::path& path, std::string_view data);

// Writes `data` to a new file parent/(prefix + suffix() + ext), passing over taken names as
// make_private_dir does; the file's path, or the errno value.
std::expected<fs::path, int> write_private_file(const fs::path& parent, std::string_view prefix, std::string_view ext,
                                                std::string_view data,
                                                const std::function<std::string()>& suffix = random_suffix);

// The work folders in temp_dir() whose names are `prefix` and 16 lower-case hex digits (the names
// make_private_work_dir gives), that this user owns, and that are real folders (never a link).
std::vector<fs::path> own_work_dirs(std::string_view prefix);

// Holds an advisory lock on a folder for as long as it lives, so that a start that removes the
// work folders of killed runs (prune_unheld_work_dirs) passes over one still in use.
class HeldFolder {
 public:
  HeldFolder() = default;
  explicit HeldFolder(const fs::path& dir);
  ~HeldFolder();
  HeldFolder(HeldFolder&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HeldFolder& operator=(HeldFolder&& o) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

 private:
  int fd_ = -1;
};
// Removes each of own_work_dirs(prefix) that no process holds (its holder was killed or ended
// without removing it). Gives how many went.
std::size_t prune_unheld_work_dirs(std::string_view prefix);

// Removes a file or folder tree when the scope ends, whatever way it ends; errors are ignored.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path p) : path_(std::move(p)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace qyx::platform
