/*
 * Reads, replaces, extends and edits JSON files by name, all addressed through data_file_path. The
 * two update functions share update_under_lock, which holds the file's own lock from the load to
 * the save. The plain save and append take no lock, so a change that depends on the stored value
 * belongs in an update function.
 */
#include "workflow/data_files.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/rt/fair_semaphore.hpp"

namespace qyx::workflow {
namespace {

using nlohmann::json;

// First come first served: under 32 writers a plain mutex let one wait for seconds.
rt::FairSemaphore& file_lock(const fs::path& path) {
  // map_mu guards only the lookup; the returned semaphore is used after it is released. Entries
  // are never erased, so the reference stays valid. The key is the path's text, so one file needs
  // one spelling.
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<rt::FairSemaphore>> per_file;
  std::lock_guard lk(map_mu);
  auto& slot = per_file[path.string()];
  if (!slot) slot = std::make_unique<rt::FairSemaphore>(1);
  return *slot;
}

// The destructor gives the permit back on each way out, including an exception thrown by `change`.
struct Held {
  rt::FairSemaphore& lock;
  explicit Held(rt::FairSemaphore& l) : lock(l) { lock.acquire(); }
  ~Held() { lock.release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

// The parsed file; nothing when it holds bytes that are no JSON value.
struct Loaded {
  // A missing, unreadable or blank file keeps these defaults, so an update can start from an empty
  // object and create the file.
  json value = json::object();
  bool damaged = false;
};

Loaded load_path(const fs::path& path) {
  Loaded out;
  auto text = core::read_file(path);
  if (!text || core::trim(*text).empty()) return out;
  auto parsed = core::parse_json(*text);
  if (!parsed) {
    out.damaged = true;
    return out;
  }
  out.value = std::move(*parsed);
  return out;
}

}  // namespace

fs::path data_file_path(std::string_view name) {
  const fs::path dir = base::resolve_data_dir();
  (void)core::ensure_dir(dir);
  return dir / std::string(name);
}

fs::path join_path_str(const fs::path& base, std::string_view name) { return base / std::string(name); }

json load_data_json(std::string_view name) { return load_path(data_file_path(name)).value; }

std::expected<void, std::string> save_data_json(std::string_view name, const json& value) {
  return core::write_atomic(data_file_path(name), core::json_pretty(value));
}

std::expected<void, std::string> append_data_line(std::string_view name, const json& value) {
  return core::append_file(data_file_path(name), core::json_compact(value) + "\n");
}

namespace {

std::expected<json, std::string> update_under_lock(std::string_view name, const std::function<void(json&)>& change,
                                                   bool object_only) {
  const fs::path path = data_file_path(name);
  Held held(file_lock(path));
  Loaded loaded = load_path(path);
  // Refused before `change` runs. A damaged file passes, because its value is still the default
  // empty object.
  if (object_only && !loaded.damaged && !loaded.value.is_object())
    return std::unexpected(std::string(name) + ": не объект JSON");
  if (loaded.damaged) {
    // The damaged bytes stay readable beside the file before the first save replaces them.
    auto bytes = core::read_file(path);
    if (auto kept = core::write_atomic(path.string() + ".bad", bytes.value_or("")); !kept) return std::unexpected(kept.error());
  }
  // Runs with the file's single permit held: an update of the same file from inside `change` would
  // wait for itself.
  change(loaded.value);
  if (auto w = core::write_atomic(path, core::json_pretty(loaded.value)); !w) return std::unexpected(w.error());
  return std::move(loaded.value);
}

}  // namespace

std::expected<json, std::string> update_data_json(std::string_view name, const std::function<void(json&)>& change) {
  return update_under_lock(name, change, false);
}

std::expected<json, std::string> update_data_object(std::string_view name, const std::function<void(json&)>& change) {
  return update_under_lock(name, change, true);
}

}  // namespace qyx::workflow
