// The plugins folder's own files and the checks the plugin manager applies: the active list
// (written), enabling and disabling a plugin, the registry catalogue (read only), the audit
// log (appended), and the id and path checks.
//
// Every file is replaced atomically; `active.json` has one process-wide lock and each
// plugin's `plugin.json` one of its own, each held from the read to the end of the write, so
// concurrent changes lose nothing and a reader always sees a whole file.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::plugins {

// Writes the list to `active.json` (pretty, "[]" when empty), creating the plugins folder.
// Failures: the folder's error text, or "active plugins: {}" with the write's.
std::expected<void, std::string> save_active_plugins(const std::vector<std::string>& ids);
// Reads the active list, lets `change` edit it and writes it back, under the list's lock.
std::expected<void, std::string> update_active_plugins(const std::function<void(std::vector<std::string>&)>& change);
// The list without every element equal to `id`.
std::vector<std::string> remove_plugin_id(std::vector<std::string> ids, std::string_view id);

// Sets `enabled` in the plugin.json of the plugin's own folder (never a `.source` target, so a
// linked plugin fails) and writes the whole manifest back. Failure: "plugin {id}: {why}".
std::expected<void, std::string> write_plugin_manifest(std::string_view id, bool enabled);

// What the installer notes about an install in `.install.json` of the plugin's own folder (never
// a `.source` target): who asked for it ("model" or "user") and whether what the plugin sets up on
// this machine (its MCP servers, local tools and daemon) has been set up. A plugin without the
// file was installed before it existed or laid in by hand: nobody known, set up.
struct InstallRecord {
  std::string by;
  bool set_up = true;
};
inline constexpr const char* kInstallRecordFile = ".install.json";
std::string render_install_record(const InstallRecord& r);
std::optional<InstallRecord> read_install_record(std::string_view id);
// Rewrites the record of an installed plugin. Failure: the write's text.
std::expected<void, std::string> write_install_record(std::string_view id, const InstallRecord& r);

// registry.json of the plugins folder, else of a `plugins` folder beside the executable, else
// the data folder (which reads as empty).
std::filesystem::path plugin_registry_path();
// The registry's elements; an unreadable file or a value that is not an array is empty.
std::vector<nlohmann::json> load_plugin_registry();
// The first object whose `id` is a string equal byte for byte to `id`.
std::optional<nlohmann::json> find_registry_entry(const std::vector<nlohmann::json>& entries, std::string_view id);

std::filesystem::path plugin_audit_path();
// One line {detail (first 500 characters), event, id, ts} appended with one write; failures
// are ignored so the action goes on.
void append_plugin_audit(std::string_view event, std::string_view id, std::string_view detail);
// The log's JSON values from the last line to the first, looking at no more than `limit`
// lines; lines that are not JSON are skipped but counted.
std::vector<nlohmann::json> parse_plugin_audit(std::string_view log, std::size_t limit);
std::vector<nlohmann::json> read_plugin_audit(std::size_t limit);

// The installed plugin's folder: the `.source` target when it holds plugin.json, else its own
// folder when that holds one; disabled plugins are found too. "плагин {} не установлен".
std::expected<std::filesystem::path, std::string> resolve_plugin_dir(std::string_view id);
// `rel` inside `plugin_dir`: trimmed, backslashes as slashes, never absolute, drive-qualified or
// holding ".."; and the deepest existing ancestor of the result, links resolved, lies under the
// resolved plugin folder. "некорректный path" or "path вне плагина".
std::expected<std::filesystem::path, std::string> validate_plugin_path(const std::filesystem::path& plugin_dir,
                                                                       std::string_view rel);
// Writes `data` to a file that validate_plugin_path gave, never through a link at its last
// component. Failure: "write {path}: {why}".
std::expected<void, std::string> write_plugin_file(const std::filesystem::path& path, std::string_view data);
// The trimmed string `id` of the arguments when it keeps the id rule, else
// "plugin_manager: нужен корректный id".
std::expected<std::string, std::string> parse_plugin_id_arg(const nlohmann::json& args);

namespace detail {
// The lock of one plugin's plugin.json (shared with the code that installs it).
std::mutex& plugin_manifest_lock(std::string_view id);
}  // namespace detail

}  // namespace qyx::plugins
