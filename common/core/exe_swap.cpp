/*
 * Replaces a set of executables in one folder so that a kill at any step can be finished or undone
 * later. swap_in_executables writes synced ".new" copies, records the swap in the state file,
 * renames each copy into place with the former file kept as ".old", and then erases the record.
 * The record is the dividing line: finish_interrupted_swap discards the copies when it is absent
 * and completes the renames when it is there. roll_back_pending brings the ".old" files back for a
 * pending version. Every write of the state goes through change_state_file.
 */
#include "common/core/exe_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "common/core/fault_points.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/os_error.hpp"

namespace qyx::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Held from the read to the write of a state change, so two threads cannot lose each other's
// changes. It is not recursive: a change callback must not call change_state_file itself.
std::mutex& state_file_mutex() {
  static std::mutex m;
  return m;
}

// Appends to the whole name and keeps an extension: "a.bin" becomes "a.bin.old".
fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// A dangling link counts as existing, since its name is taken; a path whose status cannot be read
// counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Copies `source` to `temp` (replacing a leftover), gives it `mode` and syncs it.
std::expected<void, std::string> write_synced_copy(const fs::path& source, const fs::path& temp, mode_t mode) {
  std::error_code ec;
  // copy_file without options refuses an existing destination, so a leftover copy has to go first.
  fs::remove(temp, ec);
  fs::copy_file(source, temp, ec);
  if (ec) return std::unexpected("копирование " + temp.string() + ": " + os_error_text(ec));
  if (::chmod(temp.c_str(), mode) != 0) return std::unexpected("права " + temp.string() + ": " + os_error_text(errno));
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected("открытие " + temp.string() + ": " + os_error_text(errno));
  // The content must be on disk before the rename, or a power cut could leave the program's name
  // on an incomplete file.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return std::unexpected("fsync " + temp.string() + ": " + os_error_text(errno));
  return {};
}

mode_t installed_mode(const fs::path& target) {
  struct stat st{};
  // Keeps the installed file's bits and adds 0755: 0700 becomes 0755, 0775 stays as it is, and a
  // missing target gets 0755.
  return static_cast<mode_t>((::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0) | 0755);
}

// One file of a swap as the state records it.
struct SwapEntry {
  std::string name;
  bool keep_backup = false;  // the backup is the last confirmed build and stays
};

// entries_of reads back only "name" and "keep_backup"; put_in_place derives the other two paths
// again from the name.
json entries_json(const std::vector<SwapEntry>& entries) {
  json files = json::array();
  for (const auto& e : entries)
    files.push_back(json{{"name", e.name},
                         {"temp", swap_temp_name(e.name).string()},
                         {"backup", backup_name(e.name).string()},
                         {"keep_backup", e.keep_backup}});
  return files;
}

std::vector<SwapEntry> entries_of(const json& swap) {
  std::vector<SwapEntry> out;
  auto files = swap.find("files");
  if (files == swap.end() || !files->is_array()) return out;
  for (const json& f : *files) {
    if (!f.is_object()) continue;
    auto name = f.find("name");
    if (name == f.end() || !name->is_string()) continue;
    const std::string n = name->get<std::string>();
    // Only plain names of this folder: the record never moves a file elsewhere.
    if (n.empty() || n.find('/') != std::string::npos || n == "." || n == "..") continue;
    // A missing or non-boolean flag reads as false, so put_in_place then makes a backup if there
    // is none.
    auto keep = f.find("keep_backup");
    out.push_back({n, keep != f.end() && keep->is_boolean() && keep->get<bool>()});
  }
  return out;
}

// Step 3 for one file; safe to repeat after a kill at any point of it.
std::expected<void, std::string> put_in_place(const fs::path& dir, const SwapEntry& e) {
  const fs::path target = dir / e.name, temp = swap_temp_name(target), backup = backup_name(target);
  if (!exists_no_follow(temp)) return {};  // renamed already
  // A hard link gives the current file its second name without taking away the first, so the
  // program is never missing from the folder. An existing backup means an earlier try got this
  // far, and link would fail on it. A missing target has nothing to back up.
  if (!e.keep_backup && !exists_no_follow(backup) && exists_no_follow(target)) {
    if (::link(target.c_str(), backup.c_str()) != 0)
      return std::unexpected("резервная копия " + backup.string() + ": " + os_error_text(errno));
  }
  check_fault_point("update_swap_backup:" + e.name);
  // rename replaces the target in one step; the former file lives on under its backup name.
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return std::unexpected("переименование " + temp.string() + ": " + os_error_text(errno));
  (void)sync_dir(dir);
  check_fault_point("update_swap_renamed:" + e.name);
  return {};
}

}  // namespace

// A missing, unreadable or malformed file reads as an empty object, so callers can look up keys
// without checking first.
json read_state_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return json::object();
  auto v = parse_json(*text);
  if (!v || !v->is_object()) return json::object();
  return std::move(*v);
}

std::expected<json, std::string> change_state_file(const fs::path& path, const std::function<bool(json&)>& change) {
  std::lock_guard lock(state_file_mutex());
  json state = read_state_file(path);
  // Returning false leaves the file untouched and still counts as success.
  if (!change(state)) return state;
  if (auto r = write_atomic(path, json_pretty(state)); !r) return std::unexpected(r.error());
  return state;
}

fs::path backup_name(const fs::path& exe) { return with_suffix(exe, ".old"); }
fs::path broken_name(const fs::path& exe) { return with_suffix(exe, ".broken"); }
fs::path swap_temp_name(const fs::path& exe) { return with_suffix(exe, ".new"); }

std::expected<void, std::string> swap_in_executables(const fs::path& dir, const std::vector<NewExecutable>& files,
                                                     const std::string& version, const fs::path& state_path,
                                                     std::int64_t applied_at) {
  // Serves twice: to see whether a version was already pending, and to restore the state if the
  // swap fails.
  const json before = read_state_file(state_path);
  auto pit = before.find("pending_version");
  const bool pending_before = pit != before.end() && pit->is_string() && !pit->get_ref<const std::string&>().empty();

  std::vector<SwapEntry> entries;
  const auto remove_temps = [&] {
    std::error_code ec;
    for (const auto& e : entries) fs::remove(swap_temp_name(dir / e.name), ec);
  };
  for (const NewExecutable& f : files) {
    const fs::path target = dir / f.name;
    // With A confirmed and B pending, installing C must keep A's backup: the current file is B,
    // which is unconfirmed, and a rollback from C has to lead to A.
    SwapEntry e{f.name, pending_before && exists_no_follow(backup_name(target))};
    std::error_code ec;
    // A backup no pending version needs is a leftover; the swap makes the current file's.
    if (!e.keep_backup) fs::remove(backup_name(target), ec);
    // Added before the copy is written, so remove_temps also clears one that failed halfway.
    entries.push_back(e);
    if (auto w = write_synced_copy(f.source, swap_temp_name(target), installed_mode(target)); !w) {
      remove_temps();
      return std::unexpected(w.error());
    }
  }
  // Makes the names of the copies durable before the record that relies on them is written.
  if (auto s = sync_dir(dir); !s) {
    remove_temps();
    return std::unexpected(s.error());
  }
  check_fault_point("update_swap_temps");

  // From here on the swap is carried forward after a kill. The new applied_at also makes
  // client_boot.cpp start a fresh count when the same version is applied again.
  auto recorded = change_state_file(state_path, [&](json& state) {
    state["pending_version"] = version;
    state["applied_at"] = applied_at;
    state["boot_attempts"] = 0;
    state["swap"] = json{{"version", version}, {"files", entries_json(entries)}};
    return true;
  });
  if (!recorded) {
    // Without the record no start could finish or roll back the swap: nothing is touched.
    remove_temps();
    return std::unexpected("update-state.json: " + recorded.error());
  }
  check_fault_point("update_swap_recorded");

  for (const auto& e : entries) {
    if (auto r = put_in_place(dir, e); !r) {
      // Undo what went in: each replaced file's backup goes back under its name.
      for (const auto& done : entries) {
        const fs::path target = dir / done.name;
        // A copy still under its temporary name was never renamed, so its target is still the
        // former file and needs no undoing.
        if (exists_no_follow(swap_temp_name(target))) continue;
        if (!done.keep_backup) (void)rename_ok(backup_name(target), target);
      }
      remove_temps();
      (void)change_state_file(state_path, [&](json& state) {
        // Puts back the whole state as read on entry, so an earlier pending version returns along
        // with its boot count.
        state = before;
        return true;
      });
      return std::unexpected(r.error());
    }
  }
  auto cleared = change_state_file(state_path, [](json& state) { return state.erase("swap") > 0; });
  // The files are all in place; a leftover record is finished harmlessly by the next start.
  (void)cleared;
  return {};
}

SwapRecovery finish_interrupted_swap(const fs::path& dir, const std::vector<std::string>& names,
                                     const fs::path& state_path) {
  // With a record, the files come from the record and `names` is not used. Without one, the kill
  // came before the record was written, so no target was touched and the copies can go.
  const json state = read_state_file(state_path);
  auto swap = state.find("swap");
  if (swap == state.end() || !swap->is_object()) {
    bool removed = false;
    std::error_code ec;
    // remove stands first in the "or" so that it runs for every name; the other way round, the
    // first success would skip the rest.
    for (const auto& n : names) removed = fs::remove(swap_temp_name(dir / n), ec) || removed;
    return removed ? SwapRecovery::discarded : SwapRecovery::nothing;
  }
  // On failure the record stays, so a later call can try again; files already renamed are passed
  // over because their copies are gone.
  for (const auto& e : entries_of(*swap))
    if (!put_in_place(dir, e)) return SwapRecovery::failed;
  auto cleared = change_state_file(state_path, [](json& s) { return s.erase("swap") > 0; });
  return cleared ? SwapRecovery::completed : SwapRecovery::failed;
}

bool rename_ok(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

// Moves current to broken, then old to current. If the second rename fails, the first is reversed
// so that current has a file again, and the result is false either way.
bool swap_back(const fs::path& current, const fs::path& old, const fs::path& broken, const RenameFn& rename) {
  if (!rename(current, broken)) return false;
  if (!rename(old, current)) {
    rename(broken, current);
    return false;
  }
  return true;
}

std::expected<std::string, std::string> roll_back_pending(const fs::path& dir, const std::vector<std::string>& names,
                                                          const fs::path& state_path) {
  const json state = read_state_file(state_path);
  auto pit = state.find("pending_version");
  if (pit == state.end() || !pit->is_string() || pit->get_ref<const std::string&>().empty())
    return std::unexpected("нет ожидающего обновления");
  const std::string pending = pit->get<std::string>();
  // The first name decides: without its backup, or if its swap fails, the rollback ends before any
  // later file is moved. A later name without a backup is skipped and keeps its present file.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const fs::path current = dir / names[i];
    const fs::path old = backup_name(current);
    if (!exists_no_follow(old)) {
      if (i == 0) return std::unexpected("нет резервной копии " + old.string());
      continue;
    }
    if (!swap_back(current, old, broken_name(current)) && i == 0)
      return std::unexpected("откат " + current.string() + " не удался");
  }
  (void)sync_dir(dir);
  auto written = change_state_file(state_path, [&](json& s) {
    s["pending_version"] = "";
    s["boot_attempts"] = 0;
    s["rolled_back_from"] = pending;
    // Without this, finish_interrupted_swap would move any remaining copies of the rolled-back
    // version into place.
    s.erase("swap");
    return true;
  });
  if (!written) return std::unexpected("update-state.json: " + written.error());
  return pending;
}

}  // namespace qyx::core
