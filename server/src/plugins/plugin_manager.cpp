/*
 * Carries out one plugin_manager call: the JSON arguments name an action, and run_plugin_manager
 * sends it to one helper that answers with a JSON object or an error text. Actions on one
 * installed plugin first pass their id through parse_plugin_id_arg, while listing, searching,
 * installing and the status reports run without that step. Little is kept here between calls:
 * plugins, registry, audit log and active list are read anew through other modules, and running
 * daemons sit in a shared table read under its lock. Who asks travels along as InstallRequester
 * and decides whether a link may be installed and whether a waiting plugin may be switched on. The
 * risk check and the approval text read the same arguments, trimmed the same way, so they judge
 * the action that would run.
 */
#include "plugins/plugin_manager.hpp"

#include <algorithm>
#include <optional>

#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/os_error.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "plugins/daemons.hpp"
#include "plugins/plugin_install.hpp"
#include "plugins/plugin_services.hpp"
#include "plugins/plugin_state.hpp"
#include "plugins/plugin_utils.hpp"

namespace qyx::plugins {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Counted in log lines before parsing, so lines that are not JSON use up places and the answer may
// hold fewer items.
constexpr std::size_t kAuditLines = 100;

using Result = agent::ToolResult;

Result fail(std::string text) { return std::unexpected(std::move(text)); }

// A missing key, a value that is no string and arguments that are no object all give the empty
// string, so callers cannot tell "absent" from "empty". Nothing is trimmed, which file content
// needs: its leading and trailing whitespace must reach the disk.
std::string raw_text(const json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::string text(const json& args, const char* key) { return std::string(core::trim(raw_text(args, key))); }
// Only a JSON true counts; the string "true" and the number 1 are both false.
bool flag(const json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key] == json(true);
}

// The `path` argument as a path inside the plugin, backslashes as slashes, normalised.
fs::path normal_rel_path(const json& args) {
  // Both name checks, for plugin.json and for the install record, compare against this result, so
  // other spellings must collapse first: "a\..\plugin.json" becomes "a/../plugin.json" and then
  // "plugin.json". The work is on the text alone; no link on disk is followed.
  std::string rel = text(args, "path");
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return fs::path(rel).lexically_normal();
}

// The daemon supervisor's operations on one plugin.
std::expected<long, std::string> daemon_start(const InstalledPlugin& p) {
  // Two layers come back: an error, or success holding no process id when the plugin has no
  // daemon. The second becomes an error here, so callers get either a real id or a reason.
  auto pid = start_installed_plugin_daemon(p.manifest, p.dir);
  if (!pid) return std::unexpected(pid.error());
  if (!*pid) return std::unexpected("daemon " + p.manifest.id + ": не запущен");
  return **pid;
}
// Stops the plugin's daemon when one runs.
void daemon_stop(std::string_view id) { plugin_daemon_stop(id); }
// The process id of the plugin's registered daemon while its process has not ended.
std::optional<long> daemon_pid(std::string_view id) {
  // The lock is held until the return, because both the table entry and its child are read. An
  // entry whose process has ended counts as no daemon.
  auto lock = lock_plugin_daemons();
  auto& table = plugin_daemons();
  auto it = table.find(std::string(id));
  if (it == table.end() || !it->second.child || !it->second.child->running()) return std::nullopt;
  return static_cast<long>(it->second.child->pid());
}

// Matches the id in the manifest, not the folder's name, and lists the plugins again on each call,
// so a change made just before is seen.
std::optional<InstalledPlugin> discovered(std::string_view id) {
  for (auto& p : discover_plugins())
    if (p.manifest.id == id) return std::move(p);
  return std::nullopt;
}

std::string not_installed(std::string_view id) { return "плагин " + std::string(id) + " не установлен"; }

// Also the second half of daemon_restart, which has stopped the old process by then.
Result start(const std::string& id) {
  auto p = discovered(id);
  if (!p) return fail(not_installed(id));
  if (!p->manifest.daemon) return fail("у " + id + " нет daemon");
  auto pid = daemon_start(*p);
  if (!pid) return fail(pid.error());
  return json{{"id", id}, {"ok", true}, {"pid", *pid}};
}

Result search(const json& args) {
  auto entries = load_plugin_registry();
  filter_registry_entries(entries, core::unicode_lower(text(args, "query")));
  return json{{"items", entries}};
}

// Digest, signature and address come from the registry entry, not from the call's arguments; of
// these the call gives only the id and, for a folder, `link`. An entry with both url and path is
// installed from its url.
Result install_from_registry(const json& args, const hub::HubDispatchPtr& hub, std::stop_token stop,
                             const InstallRequester& who) {
  const std::string id = text(args, "id");
  const auto entry = find_registry_entry(load_plugin_registry(), id);
  if (!entry) return fail("плагин " + id + " не найден в registry");
  const std::string url = text(*entry, "url"), path = text(*entry, "path");
  if (!url.empty()) {
    // Asked before the download, so a refused link costs no network traffic.
    if (auto refusal = link_install_refusal(url, raw_text(*entry, "sha256"), raw_text(*entry, "signature"), who))
      return fail(*refusal);
    auto got = download_plugin(url, raw_text(*entry, "sha256"), raw_text(*entry, "signature"), stop);
    if (!got) return fail(got.error());
    // Always a copy, never a link: `got` removes the extraction folder when this function returns,
    // and a link would then point at nothing.
    return install_plugin_bundle(got->dir, false, hub, stop, who);
  }
  if (!path.empty()) {
    fs::path p(path);
    // A relative path counts from the folder of the registry file, not from the working directory:
    // with the registry at /srv/reg.json, "p/x" means /srv/p/x. A registry path without a folder
    // part has an empty parent, which stands for ".".
    if (p.is_relative()) {
      fs::path base = plugin_registry_path().parent_path();
      p = (base.empty() ? fs::path(".") : base) / p;
    }
    return install_plugin_bundle(p, flag(args, "link"), hub, stop, who);
  }
  return fail("у " + id + " нет path/url в registry");
}

Result remove(const std::string& id, const hub::HubDispatchPtr& hub, std::stop_token stop) {
  // This folder is deleted with all it holds, so the id must have gone through
  // parse_plugin_id_arg: an empty one would name the plugins folder itself.
  const fs::path dir = plugins_dir() / id;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail(not_installed(id));
  // The order matters: the daemon stops while its files still exist, and the take-down needs the
  // manifest, which goes with the folder.
  daemon_stop(id);
  // What it set up on the client goes with it, or the answer says what stayed.
  const PluginTakeDown down = take_down_plugin(id, hub, stop);
  // Written before the deletion, so the log keeps the removal and what stayed on the client even
  // if deleting the folder fails.
  append_plugin_audit("remove", id, down.left);
  fs::remove_all(dir, ec);
  if (ec) return fail("remove " + id + ": " + core::os_error_text(ec));
  json out{{"id", id}, {"ok", true}, {"removed", true}};
  if (down.any) {
    out["mcp"] = down.mcp;
    out["local_tools"] = down.local_tools;
  }
  if (!down.left.empty()) out["left"] = down.left;
  return out;
}

// The manifest is written first, and a failure there leaves daemon and client untouched. Switching
// on then either does the set-up the install left waiting, which includes the daemon, or, when
// none was due, just starts the daemon. `ok` speaks for the switch: a daemon that does not start
// does not turn the answer into a failure.
Result set_enabled(const std::string& id, bool on, const hub::HubDispatchPtr& hub, std::stop_token stop) {
  if (auto r = write_plugin_manifest(id, on); !r) return fail(r.error());
  append_plugin_audit(on ? "enable" : "disable", id, "");
  json out{{"enabled", on}, {"id", id}, {"ok", true}};
  if (!on) {
    daemon_stop(id);
  } else if (auto done = set_up_switched_on_plugin(id, hub, stop)) {
    // The install left its set-up to this switch-on: it is the install's, outcomes included.
    out["daemon_pid"] = done->daemon_pid;
    out["local_tools"] = done->local_tools;
    out["mcp"] = done->mcp;
  } else if (auto p = discovered(id); p && p->manifest.daemon) {
    (void)daemon_start(*p);
  }
  return out;
}

Result set_active(const std::string& id, bool on) {
  std::error_code ec;
  // Needed for both directions: deactivating a plugin whose plugin.json is gone is refused too.
  if (!fs::is_regular_file(plugins_dir() / id / "plugin.json", ec)) return fail(not_installed(id));
  std::vector<std::string> saved;
  auto r = update_active_plugins([&](std::vector<std::string>& ids) {
    if (on) {
      // Activating twice keeps one entry in its old place; a new id goes to the end.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    } else {
      ids = remove_plugin_id(std::move(ids), id);
    }
    // Copied inside the callback so that the answer shows the list as this update left it.
    saved = ids;
  });
  if (!r) return fail(r.error());
  return json{{"active", on}, {"active_plugins", saved}, {"id", id}, {"ok", true}};
}

// The file the `path` argument names inside the plugin's folder.
std::expected<fs::path, std::string> plugin_file(const std::string& id, const json& args) {
  // Resolved anew on each call, which is what makes the second check in write_plugin_file_action
  // worth doing.
  auto dir = resolve_plugin_dir(id);
  if (!dir) return std::unexpected(dir.error());
  return validate_plugin_path(*dir, text(args, "path"));
}

Result read_plugin_file(const std::string& id, const json& args) {
  const std::string rel = text(args, "path");
  auto path = plugin_file(id, args);
  if (!path) return fail(path.error());
  auto data = core::read_file(*path);
  if (!data) return fail("read " + path->string() + ": " + core::read_error_text(*path));
  // The whole file is checked before it is cut, so a bad byte beyond the part returned still fails
  // the read. The cut itself leaves no mark in the answer.
  if (!core::is_valid_utf8(*data)) return fail("read " + path->string() + ": stream did not contain valid UTF-8");
  return json{{"content", std::string(core::utf8_prefix(*data, kPluginReadChars))},
              {"id", id},
              {"ok", true},
              {"path", rel}};
}

Result write_plugin_file_action(const std::string& id, const json& args) {
  const std::string rel = text(args, "path");
  // Who installed the plugin and whether it is set up are the installer's to say.
  if (normal_rel_path(args) == fs::path(kInstallRecordFile))
    return fail(std::string(kInstallRecordFile) + " ведёт установщик");
  auto path = plugin_file(id, args);
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(core::os_error_text(ec));
  // The folders just made may have been swapped for a link: check the path once more.
  if (auto again = plugin_file(id, args); !again) return fail(again.error());
  // Taken untrimmed; a missing `content` writes an empty file. `bytes` below counts bytes, not
  // characters: "é" in UTF-8 gives 2.
  const std::string content = raw_text(args, "content");
  if (auto r = write_plugin_file(*path, content); !r) return fail(r.error());
  return json{{"bytes", content.size()},
              {"id", id},
              {"note", "hot reload в следующем раунде"},
              {"ok", true},
              {"path", rel}};
}

Result daemon_status() {
  json rows = json::array();
  for (const auto& p : discover_plugins()) {
    if (!p.manifest.daemon) continue;
    // Asked once per plugin, so `pid` and `running` in a row agree: `pid` is null exactly when
    // `running` is false.
    const auto pid = daemon_pid(p.manifest.id);
    rows.push_back({{"id", p.manifest.id}, {"pid", pid ? json(*pid) : json(nullptr)}, {"running", pid.has_value()}});
  }
  return json{{"daemons", rows}};
}

Result security_status() {
  const std::string raw = core::env_get("QYX_PLUGIN_ALLOWED_COMMANDS").value_or("");
  // Enforced only when the list names a command and does not allow all: "," or "*" allow anything.
  bool any = false, all = false;
  // Walks the comma-separated list, the last item being the one with no comma after it. "git,
  // node" sets `any` and is enforced; "git, *" sets both flags and is not; an unset variable
  // yields one empty item and is not.
  std::string_view rest = raw;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = core::trim(rest.substr(0, comma));
    if (item == "*") all = true;
    else if (!item.empty()) any = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return json{{"allowed_commands", raw}, {"enforced", any && !all}};
}

Result audit() {
  std::string log = core::read_file(plugin_audit_path()).value_or("");
  // Without this the newline ending the last record would add an empty line and take one of the
  // places.
  if (log.ends_with('\n')) log.pop_back();
  std::vector<std::string_view> lines;
  if (!log.empty() || fs::exists(plugin_audit_path()))
    for (std::size_t start = 0;;) {
      const std::size_t nl = log.find('\n', start);
      // The pieces are views into `log`, which must stay unchanged until they are parsed. For
      // "a\nb" the first round takes "a" and starts again at 2; the second finds no newline and
      // takes "b" to the end.
      lines.push_back(std::string_view(log).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  // Keeps the newest lines in their order: 250 lines start at index 150, 80 lines at 0.
  const std::size_t from = lines.size() > kAuditLines ? lines.size() - kAuditLines : 0;
  json items = json::array();
  for (std::size_t i = from; i < lines.size(); ++i)
    if (auto v = core::parse_json(lines[i])) items.push_back(std::move(*v));
  return json{{"items", items}};
}

}  // namespace

bool plugin_manager_action_is_risky(const json& args) {
  // A new action that installs, starts or changes what runs must be added here, or it counts as
  // not risky.
  static const std::vector<std::string_view> risky = {"install_bundle", "install_url",    "install",
                                                      "enable",         "daemon_start",   "daemon_restart"};
  const std::string action = text(args, "action");
  if (std::find(risky.begin(), risky.end(), action) != risky.end()) return true;
  if (action != "write_file") return false;
  // Writing the manifest can change what the plugin runs; writing another file, such as
  // "docs/a.md", is not counted as risky.
  return normal_rel_path(args) == fs::path("plugin.json");
}

std::string plugin_manager_approval_reason(const json& args) {
  const std::string action = text(args, "action");
  std::string what = text(args, "target");
  // The first non-empty of target, url and id is shown: an enable of "notes" reads
  // "plugin_manager: enable notes".
  if (what.empty()) what = text(args, "url");
  if (what.empty()) what = text(args, "id");
  return "plugin_manager: " + action + " " + what;
}

Result run_plugin_manager(const json& args, const hub::HubDispatchPtr& hub, std::stop_token stop) {
  // The default requester is the model, without consent and without approval, so a caller acting
  // for the user must use the overload that takes `who`.
  return run_plugin_manager(args, hub, stop, InstallRequester{});
}

std::optional<std::string> registry_install_refusal(std::string_view id, const InstallRequester& who) {
  const auto entry = find_registry_entry(load_plugin_registry(), std::string(core::trim(id)));
  if (!entry) return std::nullopt;
  // Asks with the same entry fields as install_from_registry, so this answer ahead of time and the
  // install's own check agree.
  return link_install_refusal(text(*entry, "url"), raw_text(*entry, "sha256"), raw_text(*entry, "signature"), who);
}

Result run_plugin_manager(const json& args, const hub::HubDispatchPtr& hub, std::stop_token stop,
                          const InstallRequester& who) {
  const std::string action = text(args, "action");
  if (action == "list") return json{{"plugins", plugins_to_json()}};
  if (action == "reload") return json{{"ok", true}, {"plugins", plugins_to_json()}};
  if (action == "search") return search(args);
  if (action == "install_bundle") {
    const std::string target = text(args, "target");
    if (target.empty()) return fail("plugin_manager: нужен target");
    return install_plugin_from_url(target, raw_text(args, "sha256"), raw_text(args, "signature"), flag(args, "link"), hub,
                                   who, stop);
  }
  if (action == "install_url") {
    const std::string url = text(args, "url");
    if (url.empty()) return fail("plugin_manager: нужен url");
    return install_plugin_from_url(url, raw_text(args, "sha256"), raw_text(args, "signature"), false, hub, who, stop);
  }
  if (action == "install") return install_from_registry(args, hub, stop, who);
  if (action == "daemon_status") return daemon_status();
  if (action == "security_status") return security_status();
  if (action == "audit") return audit();

  // Each action listed needs its own branch below, except daemon_start and daemon_restart:
  // whatever reaches the end of the function starts the daemon.
  static const std::vector<std::string_view> by_id = {"remove",    "enable",     "disable",      "activate",
                                                      "deactivate", "read_file", "write_file",   "daemon_start",
                                                      "daemon_stop", "daemon_restart"};
  // Checked before the id is parsed, so an unknown action is reported as such even when the id is
  // missing.
  if (std::find(by_id.begin(), by_id.end(), action) == by_id.end()) return fail("plugin_manager: неизвестный action");
  auto id_arg = parse_plugin_id_arg(args);
  if (!id_arg) return fail(id_arg.error());
  const std::string& id = *id_arg;
  if (action == "remove") return remove(id, hub, stop);
  // The model may not switch on what it installed itself while the set-up is still due, unless the
  // user approved this very call. Plugins with no install record, installed by someone else or
  // already set up pass, and so does any user request. Disabling is not held back.
  if (action == "enable" && who.by_model && !who.approved)
    if (const auto record = read_install_record(id); record && record->by == "model" && !record->set_up)
      return fail("плагин " + id + " установлен моделью и ждёт пользователя: включит его пользователь (панель "
                  "«Плагины» или кнопка на карточке установки)");
  if (action == "enable" || action == "disable") return set_enabled(id, action == "enable", hub, stop);
  if (action == "activate" || action == "deactivate") return set_active(id, action == "activate");
  if (action == "read_file") return read_plugin_file(id, args);
  if (action == "write_file") return write_plugin_file_action(id, args);
  if (action == "daemon_stop") {
    daemon_stop(id);
    return json{{"id", id}, {"ok", true}, {"stopped", true}};
  }
  if (action == "daemon_restart") daemon_stop(id);
  return start(id);
}



}  // namespace qyx::plugins
