/*
 * Holds the two records the update code shares. The status is a JSON object in memory behind a
 * mutex, changed by patches and gone when the process ends; update-state.json in the home folder
 * outlasts it and carries the pending and rolled-back versions. update_status_json joins both into
 * the view that callers receive, and withdraws a staged package that no longer qualifies. The
 * updates folder is also named and cleaned here.
 */
#include "update/update_state.hpp"

#include <sys/stat.h>

#include <mutex>

#include "base/settings.hpp"
#include "base/version.hpp"
#include "common/core/exe_swap.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/version.hpp"

namespace qyx::update {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json initial_status() {
  return json{{"status", "idle"}, {"version", ""},   {"notes", ""},     {"error", ""},
              {"size_bytes", 0},  {"checked_at", 0}, {"applied_at", 0}};
}

// `value` is touched only with `mutex` held; readers take a copy.
struct StatusCell {
  std::mutex mutex;
  json value = initial_status();
};

StatusCell& status_cell() {
  static StatusCell cell;
  return cell;
}

bool newer_than_running(const std::string& version) {
  return core::parse_version_triple(version) > core::parse_version_triple(running_version());
}

// A regular file reached without following a link.
bool is_plain_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// A missing key and a value of another type both give an empty string, so callers test for
// emptiness and need not catch a type error.
std::string string_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

static std::string& running_version_override() {
  static std::string v;
  return v;
}

std::string running_version() {
  const std::string& v = running_version_override();
  return v.empty() ? std::string(base::kVersion) : v;
}

void set_running_version_for_tests(std::string version) { running_version_override() = std::move(version); }

fs::path update_state_path() { return base::resolve_home_dir() / "update-state.json"; }

json read_update_state() { return core::read_state_file(update_state_path()); }

std::expected<void, std::string> write_update_state(const json& state) {
  return core::write_atomic(update_state_path(), core::json_pretty(state));
}

std::expected<json, std::string> change_update_state(const std::function<bool(json&)>& change) {
  return core::change_state_file(update_state_path(), change);
}

// Guards names that become a folder under the updates folder: "1.4.0-rc+2" passes, "a/b" and ".."
// do not.
bool is_safe_version_name(std::string_view v) {
  if (v.empty() || v.size() > 64 || v == "." || v == "..") return false;
  for (unsigned char c : v)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '+' || c == '-')) return false;
  return true;
}

fs::path updates_dir() { return base::resolve_home_dir() / "updates"; }

// A missing updates folder sets the error code and counts as nothing removed. Without `keep` all
// version folders go.
std::size_t prune_update_dir(const std::optional<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(updates_dir(), ec), end;
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    // Links are not followed, so a link is neither a regular file nor a folder here and stays.
    auto st = fs::symlink_status(p, ec);
    if (ec) continue;
    if (fs::is_regular_file(st)) {
      // Covers partial files lying directly in the updates folder; those in a version folder go
      // with it.
      if (name.size() >= 5 && name.ends_with(".part") && fs::remove(p, ec)) ++removed;
    } else if (fs::is_directory(st)) {
      if (keep && name == *keep) continue;
      if (fs::remove_all(p, ec) != static_cast<std::uintmax_t>(-1) && !ec) ++removed;
    }
  }
  return removed;
}

void discard_staged_version(std::string_view version) {
  // An empty version would make the path below the updates folder itself, and remove_all would
  // take every package.
  if (!is_safe_version_name(version)) return;
  const fs::path dir = updates_dir() / std::string(version);
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(dir, ec))) fs::remove_all(dir, ec);
}

void set_update_status(const json& patch) {
  if (!patch.is_object()) return;
  auto& cell = status_cell();
  std::lock_guard lock(cell.mutex);
  // Merges: keys absent from the patch keep their value. The lock spans the whole loop, so a
  // reader sees all of a patch or none.
  for (auto it = patch.begin(); it != patch.end(); ++it) cell.value[it.key()] = it.value();
}

// Leaves the check, apply and restart fields as they are, since the patch does not name them.
void reset_update_status(std::string_view word) {
  set_update_status(json{{"status", word},   {"version", ""}, {"notes", ""},     {"staged_path", ""},
                         {"sha256", ""},     {"error", ""},   {"size_bytes", 0}});
}

json update_status_json() {
  json view;
  {
    auto& cell = status_cell();
    // Released at the end of this block, because set_update_status below takes the same mutex,
    // which is not recursive: holding it would deadlock.
    std::lock_guard lock(cell.mutex);
    view = cell.value;
  }
  if (string_field(view, "status") == "ready_to_install") {
    const std::string version = string_field(view, "version");
    // "Ready" holds only while the version is newer than the running one and the package is still
    // a regular file. Otherwise its folder is discarded and the status goes back to "up_to_date".
    if (!newer_than_running(version) || !is_plain_file(string_field(view, "staged_path"))) {
      discard_staged_version(version);
      const json patch{{"status", "up_to_date"}, {"version", ""}, {"staged_path", ""}, {"sha256", ""},
                       {"error", "stale staged update discarded"}};
      set_update_status(patch);
      // The view was copied before the patch, so it gets the same changes.
      for (auto it = patch.begin(); it != patch.end(); ++it) view[it.key()] = it.value();
    }
  }
  // From here on the fields are added to the copy alone and worked out on each call, with the
  // state file read anew.
  view["current"] = running_version();
  // The page says that an update was rolled back, and which.
  view["rolled_back_from"] = string_field(read_update_state(), "rolled_back_from");
  view["channel"] = "stable";
  view["auto_apply"] = false;
  return view;
}

void clear_update_status_for_tests() {
  auto& cell = status_cell();
  std::lock_guard lock(cell.mutex);
  cell.value = initial_status();
}

}  // namespace qyx::update
