/*
 * Reads and writes the small files that hold plugin state: the active list, each plugin's manifest
 * switch and install record, the registry and the audit log. Changes to the active list and to a
 * manifest run read, edit and write under a mutex; the locks belong to this process only.
 * Functions that take an id check it with is_plugin_id before joining it to a path. For files
 * inside a plugin the order is resolve_plugin_dir, then validate_plugin_path, then
 * write_plugin_file, which does no path checks of its own.
 */
#include "plugins/plugin_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "plugins/manifest.hpp"
#include "plugins/plugin_services.hpp"

namespace qyx::plugins {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::mutex& active_lock() {
  static std::mutex m;
  return m;
}

// The caller must hold active_lock. It is not taken here because std::mutex is not recursive and
// update_active_plugins already holds it when it saves.
std::expected<void, std::string> save_unlocked(const std::vector<std::string>& ids) {
  if (auto r = core::ensure_dir(plugins_dir()); !r) return r;
  if (auto r = core::write_atomic(active_plugins_path(), core::write_json_text(ids, true)); !r)
    return std::unexpected("active plugins: " + r.error());
  return {};
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// Replaces the whole list. An edit that depends on the current contents belongs in
// update_active_plugins, or a change made between the read and this save is lost.
std::expected<void, std::string> save_active_plugins(const std::vector<std::string>& ids) {
  std::lock_guard lock(active_lock());
  return save_unlocked(ids);
}

std::expected<void, std::string> update_active_plugins(const std::function<void(std::vector<std::string>&)>& change) {
  std::lock_guard lock(active_lock());
  // With no stored file this starts from every discovered id, so the first edit writes the
  // implicit list out: with a, b and c installed, removing b stores ["a", "c"]. From then on a
  // newly installed plugin is inactive until its id is added.
  std::vector<std::string> ids = load_active_plugins();
  // Runs with the lock held, so the callback must not call save_active_plugins or
  // update_active_plugins itself.
  change(ids);
  return save_unlocked(ids);
}

std::vector<std::string> remove_plugin_id(std::vector<std::string> ids, std::string_view id) {
  std::erase(ids, id);
  return ids;
}

namespace detail {
// guard protects only the map and is released on return; the caller then locks the mutex it was
// given. Entries are never erased, so the reference stays valid for the life of the process. The
// map gains one entry per distinct id.
std::mutex& plugin_manifest_lock(std::string_view id) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard lock(guard);
  auto it = locks.find(id);
  if (it == locks.end()) it = locks.emplace(std::string(id), std::make_unique<std::mutex>()).first;
  return *it->second;
}
}  // namespace detail

std::expected<void, std::string> write_plugin_manifest(std::string_view id, bool enabled) {
  const std::string who = "plugin " + std::string(id) + ": ";
  // The id names a folder: one that could step out of the plugins folder is never joined.
  if (!is_plugin_id(id)) return std::unexpected(who + "плагин " + std::string(id) + " не установлен");
  // Taken before the read, so two changes to the same plugin cannot both start from the old text
  // and overwrite each other.
  std::lock_guard lock(detail::plugin_manifest_lock(id));
  const fs::path file = plugins_dir() / std::string(id) / "plugin.json";
  const auto text = core::read_file(file);
  if (!text) return std::unexpected(who + core::read_error_text(file));
  // A manifest that does not parse is reported and left on disk untouched.
  auto m = parse_plugin_manifest(*text);
  if (!m) return std::unexpected(who + m.error());
  m->enabled = enabled;
  if (auto r = core::write_atomic(file, render_plugin_manifest(*m)); !r) return std::unexpected(who + r.error());
  return {};
}

std::string render_install_record(const InstallRecord& r) {
  return core::json_pretty(json{{"by", r.by}, {"set_up", r.set_up}});
}

// An empty result means no usable record: a bad id, no file, or text that is not a JSON object.
// Inside an object each field is judged alone, and one that is missing or of the wrong type keeps
// its default: {"by": 7} reads as an empty by with set_up true.
std::optional<InstallRecord> read_install_record(std::string_view id) {
  if (!is_plugin_id(id)) return std::nullopt;
  const auto text = core::read_file(plugins_dir() / std::string(id) / kInstallRecordFile);
  if (!text) return std::nullopt;
  const auto v = core::parse_json(*text);
  if (!v || !v->is_object()) return std::nullopt;
  InstallRecord r;
  if (const auto by = v->find("by"); by != v->end() && by->is_string()) r.by = by->get<std::string>();
  if (const auto up = v->find("set_up"); up != v->end() && up->is_boolean()) r.set_up = up->get<bool>();
  return r;
}

// Both fields are written, so a caller changing one of them must pass the current value of the
// other.
std::expected<void, std::string> write_install_record(std::string_view id, const InstallRecord& r) {
  if (!is_plugin_id(id)) return std::unexpected("плагин " + std::string(id) + " не установлен");
  return core::write_atomic(plugins_dir() / std::string(id) / kInstallRecordFile, render_install_record(r));
}

fs::path plugin_registry_path() {
  const fs::path own = plugins_dir() / "registry.json";
  if (path_exists(own)) return own;
  fs::path exe = base::exe_dir();
  if (exe.empty()) exe = ".";
  const fs::path shipped = exe / "plugins" / "registry.json";
  if (path_exists(shipped)) return shipped;
  return base::resolve_data_dir();
}

std::vector<json> load_plugin_registry() {
  const auto text = core::read_file(plugin_registry_path());
  // An unreadable file is parsed as "[]", so it takes the same path as an empty registry.
  auto parsed = core::parse_json(text ? std::string_view(*text) : std::string_view("[]"));
  if (!parsed || !parsed->is_array()) return {};
  return parsed->get<std::vector<json>>();
}

// Returns a copy, so the result does not depend on the list staying alive. Elements that are not
// objects are passed over, because load_plugin_registry does not check them.
std::optional<json> find_registry_entry(const std::vector<json>& entries, std::string_view id) {
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    const auto it = e.find("id");
    if (it != e.end() && it->is_string() && it->get_ref<const std::string&>() == id) return e;
  }
  return std::nullopt;
}

fs::path plugin_audit_path() { return plugins_dir() / "audit.jsonl"; }

// Compact JSON escapes line breaks inside strings, so each record stays on one line, which
// parse_plugin_audit depends on.
void append_plugin_audit(std::string_view event, std::string_view id, std::string_view detail) {
  if (!core::ensure_dir(plugins_dir())) return;
  const json line{{"detail", std::string(core::utf8_prefix(detail, 500))},
                  {"event", std::string(event)},
                  {"id", std::string(id)},
                  {"ts", core::now_rfc3339()}};
  (void)core::append_file(plugin_audit_path(), core::json_compact(line) + "\n");
}

std::vector<json> parse_plugin_audit(std::string_view log, std::size_t limit) {
  std::vector<json> out;
  // The final line feed ends the last line; it opens no empty one after it.
  if (log.ends_with('\n')) log.remove_suffix(1);
  if (log.empty()) return out;
  std::size_t end = log.size();
  // Walks backwards, with end just past the current line. For "1\n2\n3\n" and limit 2 the final
  // line feed is dropped, then "3" and "2" are taken and "1" is not looked at.
  for (std::size_t taken = 0; taken < limit; ++taken) {
    // end reaches 0 when the log begins with a line feed; end - 1 would then wrap around and
    // search the whole log again.
    const std::size_t nl = end == 0 ? std::string_view::npos : log.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = log.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A damaged line is skipped but counts toward the limit like any other.
    if (!core::trim_unicode(line).empty())
      if (auto v = core::parse_json(line)) out.push_back(std::move(*v));
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return out;
}

std::vector<json> read_plugin_audit(std::size_t limit) {
  const auto text = core::read_file(plugin_audit_path());
  return text ? parse_plugin_audit(*text, limit) : std::vector<json>{};
}

// Tests only that plugin.json exists, not that it parses, so a plugin with a damaged manifest is
// still found here although the listings leave it out.
std::expected<fs::path, std::string> resolve_plugin_dir(std::string_view id) {
  const std::string missing = "плагин " + std::string(id) + " не установлен";
  if (!is_plugin_id(id)) return std::unexpected(missing);
  const fs::path dir = plugin_files_dir(plugins_dir() / std::string(id));
  if (path_exists(dir / "plugin.json")) return dir;
  return std::unexpected(missing);
}

// Checks in widening steps: the text itself, the normalised path, the place it really reaches, and
// last any dangling links. The target need not exist yet, so a new file can be validated too.
std::expected<fs::path, std::string> validate_plugin_path(const fs::path& plugin_dir, std::string_view rel) {
  static constexpr std::string_view kBad = "некорректный path", kOutside = "path вне плагина";
  std::string p(core::trim_unicode(rel));
  if (p.empty()) return std::unexpected(std::string(kBad));
  // Must come before the next test, so that a leading backslash is caught as an absolute path.
  std::replace(p.begin(), p.end(), '\\', '/');
  // Refuses ".." anywhere in the text, so a harmless name such as "a..b" is turned down as well.
  if (p.front() == '/' || p.find("..") != std::string::npos) return std::unexpected(std::string(kBad));
  // A drive-qualified path ("C:x", "C:/x") names a place of its own, never one in the plugin.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return std::unexpected(std::string(kOutside));
  const fs::path joined = plugin_dir / p;
  if (!core::path_is_within(joined.lexically_normal(), plugin_dir.lexically_normal())) return std::unexpected(std::string(kOutside));
  // A link inside the plugin (or on the way to a linked plugin's source) may lead anywhere: the
  // place the path really reaches must still lie in the plugin.
  std::error_code ec;
  // The plugin folder may itself be reached through a link, so both sides are resolved before they
  // are compared.
  const fs::path real_dir = fs::weakly_canonical(plugin_dir, ec);
  if (ec) return std::unexpected(std::string(kOutside));
  const fs::path real = fs::weakly_canonical(joined, ec);
  if (ec || !core::path_is_within(real, real_dir)) return std::unexpected(std::string(kOutside));
  // The resolution above stops at a dangling link, whose target could be made later: refused.
  fs::path step = plugin_dir;
  for (const auto& part : fs::path(p)) {
    step /= part;
    const auto st = fs::symlink_status(step, ec);
    // Below a component that does not exist there can be no link, so the walk ends here.
    if (ec || st.type() == fs::file_type::not_found) break;
    if (fs::is_symlink(st) && !fs::exists(step, ec)) return std::unexpected(std::string(kOutside));
  }
  // The joined path is returned, not the resolved one, so write_plugin_file still sees a link at
  // the last component and replaces it.
  return joined;
}

std::expected<void, std::string> write_plugin_file(const fs::path& path, std::string_view data) {
  // The file keeps its mode (a script stays runnable); a new one is private. The replacement
  // is renamed over the last component, so a link there is replaced, never followed.
  unsigned mode = 0600;
  struct stat st {};
  // lstat looks at the link itself, so a link does not pass on its target's mode and the new file
  // gets 0600. The mask keeps only the permission bits: a script with 0755 stays 0755, while
  // setuid, setgid and sticky bits are dropped.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  if (auto r = core::write_atomic(path, data, mode); !r) return std::unexpected("write " + path.string() + ": " + r.error());
  return {};
}

// Arguments that are not an object, a missing id and an id that is not a string all leave the text
// empty, so the one check below covers them.
std::expected<std::string, std::string> parse_plugin_id_arg(const json& args) {
  std::string id;
  if (args.is_object())
    if (const auto it = args.find("id"); it != args.end() && it->is_string())
      id = std::string(core::trim_unicode(it->get_ref<const std::string&>()));
  if (!is_plugin_id(id)) return std::unexpected(std::string("plugin_manager: нужен корректный id"));
  return id;
}

}  // namespace qyx::plugins
