/*
 * Loads, changes and saves the client's list of MCP servers, and keeps beside it notes of which
 * plugin registered which entry. A change reads the list, applies a callback and writes it back,
 * all under one mutex, so changes made by threads of this process don't overwrite each other.
 * Loading expands %NAME% references only in the copy it hands out, while changes work on the text
 * as written, so the references survive a rewrite. OAuth client secrets are sealed on the way to
 * the file and opened on the way back. The plugin functions compare entries with the notes first,
 * so that a plugin replaces or removes only what counts as its own.
 */
#include "mcp/mcp_config.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "app/client_log.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/secret_box.hpp"
#include "common/core/server_name.hpp"
#include "common/core/strings.hpp"
#include "common/platform/paths.hpp"
#include "mcp/client_data_dir.hpp"

namespace qyx::core {

// Text-to-text maps (env, headers): every value must be text.
template <>
struct Codec<std::map<std::string, std::string>> {
  using Map = std::map<std::string, std::string>;
  // Streams the object member by member and replaces whatever the map held. A key given twice
  // keeps its last value: {"A":"1","A":"2"} reads as A=2. On failure the map may be left partly
  // filled.
  static bool read(TextReader& r, Map& out) {
    out.clear();
    int c = r.parse_whitespace();
    if (c < 0) return r.fail_at_peek(SyntaxCode::EofWhileParsingValue);
    if (c != '{') return r.invalid_type_at_peek("a map");
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    for (;;) {
      // Negative means a failure the reader has noted, 0 the end of the object, and anything else
      // that a key follows.
      int k = r.next_key(first);
      if (k < 0) return false;
      if (k == 0) break;
      std::string_view key;
      if (!r.read_key(key)) return false;
      // The key is only a view, so it is copied before the reader moves on to the value.
      std::string name(key);
      if (!r.parse_object_colon()) return false;
      std::string value;
      if (!r.read_string(value)) return false;
      out.insert_or_assign(std::move(name), std::move(value));
    }
    r.leave();
    return r.end_map();
  }
  // The same map from an already parsed value; the first value that is not text fails the whole
  // map.
  static bool read(ValueReader& r, const nlohmann::json& v, Map& out) {
    if (!v.is_object()) return r.invalid_type(v, "a map");
    out.clear();
    for (const auto& [k, e] : v.items()) {
      if (!e.is_string()) return r.invalid_type(e, "a string");
      out.emplace(k, e.get<std::string>());
    }
    return true;
  }
  static void write(JsonWriter& w, const Map& m, const WriteOptions&) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      w.string(v);
    }
    w.end_object();
  }
  static nlohmann::json to_value(const Map& m, const WriteOptions&) { return nlohmann::json(m); }
};

}  // namespace qyx::core

namespace qyx::client::mcp {

using core::field;
using core::FieldOps;
using core::RecordSpec;
using core::required;

// Ties the JSON keys to the members of ServerCfg, with name alone marked as required. A new member
// needs a row here, or it is lost when the file is read and written back.
inline constexpr FieldOps kServerCfgFields[] = {
    required<&ServerCfg::name>("name"),
    field<&ServerCfg::command>("command"),
    field<&ServerCfg::args>("args"),
    field<&ServerCfg::env>("env"),
    field<&ServerCfg::url>("url"),
    field<&ServerCfg::transport>("transport"),
    field<&ServerCfg::headers>("headers"),
    field<&ServerCfg::oauth_token_url>("oauth_token_url"),
    field<&ServerCfg::oauth_client_id>("oauth_client_id"),
    field<&ServerCfg::oauth_client_secret>("oauth_client_secret"),
    field<&ServerCfg::oauth_scope>("oauth_scope"),
    field<&ServerCfg::oauth_auth_url>("oauth_auth_url"),
    field<&ServerCfg::oauth_redirect_uri>("oauth_redirect_uri"),
    field<&ServerCfg::enabled>("enabled"),
    field<&ServerCfg::note>("note"),
};
// The file is a list of objects; an entry written as an array is no entry.
inline constexpr RecordSpec kServerCfgSpec{"ServerCfg", kServerCfgFields, false};

}  // namespace qyx::client::mcp

// Has to stand before the first code that reads or writes a ServerCfg list: a specialisation
// declared after its implicit instantiation is ill-formed.
template <>
struct qyx::core::RecordTraits<qyx::client::mcp::ServerCfg> : qyx::core::RecordOf<qyx::client::mcp::kServerCfgSpec> {};

namespace qyx::client::mcp {

namespace fs = std::filesystem;

namespace {

// The entries the user can fill in and switch on; off at first, since each needs a program or a
// token this machine may lack (an entry switched on without it only shows a failure).
constexpr std::string_view kDefaultServers = R"J([
  {"name": "autocad", "command": "uvx", "args": ["--from", "autocad-mcp-pro", "autocad-mcp"],
   "env": {"AUTOCAD_MCP_BACKEND": "ezdxf", "TOOL_PROFILE": "full", "TOOL_PACKS": "all"}, "enabled": false,
   "note": "AutoCAD MCP Pro (248 tools): headless ezdxf. Требует uv (uvx); при первом запуске скачает autocad-mcp-pro."},
  {"name": "tekla", "command": "%LOCALAPPDATA%/QyxMcp/tekla-mcp/tekla-mcp",
   "env": {"TEKLA_MCP_CONFIG_DIR": "%LOCALAPPDATA%/QyxMcp/tekla-mcp/config"}, "enabled": false,
   "note": "Tekla Structures MCP (bundle). Нужен запущенный Tekla с открытой моделью."},
  {"name": "revit", "command": "%LOCALAPPDATA%/QyxMcp/revit-mcp/revit-mcp", "enabled": false,
   "note": "Revit MCP (bundle). Нужен worker add-in в Revit."},
  {"name": "max", "command": "%LOCALAPPDATA%/QyxMcp/max-mcp/max-mcp",
   "env": {"MAX_TOKEN": "", "MAX_OWNER_ID": "", "MAX_SESSION_ID": ""}, "enabled": false,
   "note": "MAX Messenger MCP: заполни MAX_TOKEN/OWNER_ID/SESSION_ID и включи."},
  {"name": "robot", "command": "uv",
   "args": ["run", "--project", "%QYX_REPOS%/QYX_MCP/servers/robot-mcp", "python", "-m", "robot_mcp"],
   "enabled": false,
   "note": "Robot Structural Analysis MCP. Нужен uv и QYX_REPOS (по умолчанию ~/repos)."}
])J";

// Every read-change-write of the file holds this from its read to the end of its write.
std::mutex& file_lock() {
  // Not recursive: code that already holds it must call change_locked, because change_mcp_servers
  // would lock it a second time.
  static std::mutex m;
  return m;
}

fs::path servers_path() { return client_data_dir() / "mcp_servers.json"; }
fs::path key_path() { return client_data_dir() / "mcp_secret.key"; }

// Gives an empty list if the built-in text does not parse.
std::vector<ServerCfg> default_list() {
  auto list = core::read_json_text<std::vector<ServerCfg>>(kDefaultServers);
  return list ? std::move(*list) : std::vector<ServerCfg>{};
}

// Kept apart because callers treat them differently: a missing file stands for the default
// entries, while an unreadable one may hold the user's entries and must not be taken for an empty
// list.
enum class FileState { Missing, Unreadable, Read };

struct RawList {
  FileState state;
  std::vector<ServerCfg> list;
  std::string why;  // what made an unreadable file so
};

// The file's list as written, secrets opened; a secret that no longer opens (a file from
// another user or machine) is empty.
RawList read_raw() {
  const fs::path path = servers_path();
  std::error_code ec;
  // The error code overload does not throw; a path that is not a regular file counts as missing.
  if (!fs::is_regular_file(path, ec)) return {FileState::Missing, {}};
  const auto text = core::read_file(path);
  if (!text) return {FileState::Unreadable, {}, core::read_error_text(path)};
  auto list = core::read_json_text<std::vector<ServerCfg>>(*text);
  if (!list) return {FileState::Unreadable, {}, list.error().text};
  for (auto& s : *list) {
    // A secret typed into the file by hand is not sealed; it is used as it stands and gets sealed
    // at the next write.
    if (!core::is_sealed(s.oauth_client_secret)) continue;
    auto plain = core::open_secret(key_path(), s.oauth_client_secret);
    if (!plain) app::write_client_log("WARN", "MCP server " + s.name + ": stored OAuth client secret cannot be opened");
    s.oauth_client_secret = plain.value_or("");
  }
  return {FileState::Read, std::move(*list)};
}

// Takes the list by value, so sealing changes this copy and the caller keeps the plain secrets. If
// one secret can't be sealed, nothing is written, which keeps plain text out of the file.
std::expected<void, std::string> write_list(std::vector<ServerCfg> list) {
  if (auto d = core::ensure_dir(client_data_dir()); !d) return d;
  for (auto& s : list) {
    // Left empty and unsealed, so an entry without a secret still shows as such in the file.
    if (s.oauth_client_secret.empty()) continue;
    auto sealed = core::seal_secret(key_path(), s.oauth_client_secret);
    if (!sealed) return std::unexpected(sealed.error());
    s.oauth_client_secret = std::move(*sealed);
  }
  return core::write_atomic(servers_path(), core::write_json_text(list, true));
}

// Covers the command, the arguments and the env values; env names, the url and the headers stay as
// written.
void expand_entry(ServerCfg& s) {
  s.command = expand_env_refs(s.command);
  for (auto& a : s.args) a = expand_env_refs(a);
  for (auto& [k, v] : s.env) v = expand_env_refs(v);
}

// What a folder variable of the entries means where it is not set: the platform's folder for
// LOCALAPPDATA and APPDATA, ~/repos for QYX_REPOS.
std::optional<std::string> folder_default(std::string_view name) {
  std::optional<fs::path> dir;
  if (name == "LOCALAPPDATA") dir = platform::local_app_data_dir();
  else if (name == "APPDATA") dir = platform::app_data_dir();
  else if (name == "QYX_REPOS")
    if (auto home = core::env_get("HOME"); home && !core::trim(*home).empty()) dir = fs::path(*home) / "repos";
  // Also reached for any other name and for QYX_REPOS with a blank or unset HOME; the caller then
  // leaves the reference in the text.
  if (!dir) return std::nullopt;
  return dir->string();
}

}  // namespace

// Replaces each %NAME% that has a value and leaves the rest of the text as it is. With HOME=/h,
// "5% of %HOME%" first tries the name " of "; that is not set, so only its opening % is copied,
// and the next % is free to open HOME, giving "5% of /h". Inserted values are not scanned again.
std::string expand_env_refs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    const std::size_t close = text.find('%', i + 1);
    // No closing % is left, so this one is plain text.
    if (close == std::string_view::npos) {
      out += text[i++];
      continue;
    }
    const std::string name(text.substr(i + 1, close - i - 1));
    auto value = name.empty() ? std::nullopt : core::env_get(name.c_str());
    // A value that is not valid UTF-8 is treated like an unset one and falls back to the folder
    // default, as these strings end up in JSON.
    if (!value || !core::is_valid_utf8(*value)) value = folder_default(name);
    if (value && core::is_valid_utf8(*value)) {
      out += *value;
      i = close + 1;
    } else {
      out += '%';
      // Steps past the opening % only, since the closing one may itself open the next reference.
      ++i;
    }
  }
  return out;
}

std::vector<ServerCfg> load_mcp_servers() {
  std::lock_guard lock(file_lock());
  RawList raw = read_raw();
  if (raw.state == FileState::Missing) {
    auto list = default_list();
    (void)write_list(list);  // tried again at the next read
    return list;
  }
  // An unreadable file leaves the list empty, so the caller sees no servers;
  // mcp_servers_file_problem tells that case from a list that is truly empty.
  for (auto& s : raw.list) expand_entry(s);
  return std::move(raw.list);
}

std::optional<std::string> mcp_servers_file_problem() {
  std::lock_guard lock(file_lock());
  const RawList raw = read_raw();
  if (raw.state != FileState::Unreadable) return std::nullopt;
  return "mcp_servers.json повреждён (" + servers_path().string() + "): " + raw.why +
         " — его записи не читаются; исправьте или удалите файл";
}

// Replaces the whole file without reading it. Changes saved since the caller loaded its list are
// lost, and a list from load_mcp_servers has its references already expanded; change_mcp_servers
// avoids both.
std::expected<void, std::string> save_mcp_servers(const std::vector<ServerCfg>& list) {
  std::lock_guard lock(file_lock());
  return write_list(list);
}

namespace {

// change_mcp_servers with the file's lock held.
std::expected<void, std::string> change_locked(const std::function<void(std::vector<ServerCfg>&)>& change) {
  RawList raw = read_raw();
  // The first change starts from the default entries, so adding one server to a fresh installation
  // does not drop them.
  if (raw.state == FileState::Missing) raw.list = default_list();
  // Moves the file aside before the write below takes its place, so the user can still recover
  // entries from it. The change then starts from an empty list, not from the defaults.
  if (raw.state == FileState::Unreadable) {
    const fs::path path = servers_path();
    fs::path bad = path;
    bad += ".bad";
    std::error_code ec;
    fs::rename(path, bad, ec);
    app::write_client_log("WARN", "MCP configuration " + path.string() + " is unreadable; kept as " +
                                      bad.filename().string() + (ec ? " failed: " + ec.message() : ""));
  }
  change(raw.list);
  return write_list(std::move(raw.list));
}

// The first entry of the name updated (command, args, env, enabled), else one appended.
void put_stdio(std::vector<ServerCfg>& list, const ServerCfg& cfg) {
  // Members not assigned here, such as the note, keep what the entry had, and later entries of the
  // same name are left alone.
  for (auto& s : list) {
    if (s.name != cfg.name) continue;
    s.command = cfg.command;
    s.args = cfg.args;
    s.env = cfg.env;
    s.enabled = cfg.enabled;
    return;
  }
  ServerCfg s;
  s.name = cfg.name;
  s.command = cfg.command;
  s.args = cfg.args;
  s.env = cfg.env;
  s.enabled = cfg.enabled;
  list.push_back(std::move(s));
}

// Every entry of the name replaced by one at the end.
void put_http(std::vector<ServerCfg>& list, const ServerCfg& cfg) {
  // Matches the exact name; without an earlier entry it removes nothing and the new one is just
  // appended.
  std::erase_if(list, [&](const ServerCfg& s) { return s.name == cfg.name; });
  list.push_back(cfg);
}

// Takes the first that is not blank: the trimmed name, then the trimmed url, then a name derived
// from the command and its arguments.
std::string chosen_name(const ServerCfg& cfg) {
  std::string chosen(core::trim_unicode(cfg.name));
  if (chosen.empty()) chosen = std::string(core::trim_unicode(cfg.url));
  if (chosen.empty()) chosen = core::derive_server_name(cfg.command, cfg.args);
  return chosen;
}

// What a plugin registered: one note per entry, with the program it registered it with.
struct PluginServerNote {
  std::string name, plugin, command, url;
  std::vector<std::string> args;
};

fs::path plugin_notes_path() { return client_data_dir() / "mcp_plugin_servers.json"; }

// A file that is missing or does not read notes nothing: no entry then counts as a plugin's.
std::vector<PluginServerNote> read_plugin_notes() {
  std::vector<PluginServerNote> out;
  const auto text = core::read_file(plugin_notes_path());
  if (!text) return out;
  // Parses without exceptions; broken text yields a discarded value, which is no array and so ends
  // as no notes.
  const auto v = nlohmann::json::parse(*text, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_object()) continue;
    // A member that is absent or not text reads as "".
    auto str = [&](const char* k) { return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : std::string(); };
    PluginServerNote n{str("name"), str("plugin"), str("command"), str("url"), {}};
    if (e.contains("args") && e["args"].is_array())
      for (const auto& a : e["args"])
        if (a.is_string()) n.args.push_back(a.get<std::string>());
    // A note without a name or a plugin can't prove ownership, so it is skipped and disappears at
    // the next write.
    if (!n.name.empty() && !n.plugin.empty()) out.push_back(std::move(n));
  }
  return out;
}

std::expected<void, std::string> write_plugin_notes(const std::vector<PluginServerNote>& notes) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& n : notes)
    arr.push_back({{"args", n.args}, {"command", n.command}, {"name", n.name}, {"plugin", n.plugin}, {"url", n.url}});
  return core::write_atomic(plugin_notes_path(), arr.dump(2));
}

// The entry is the plugin's: it noted the entry, and the entry still runs the program it noted
// (one the user put in its place under the same name is the user's).
bool is_plugins(const ServerCfg& s, std::string_view plugin, const std::vector<PluginServerNote>& notes) {
  return std::ranges::any_of(notes, [&](const PluginServerNote& n) {
    return n.name == s.name && n.plugin == plugin && n.command == s.command && n.args == s.args && n.url == s.url;
  });
}

}  // namespace

std::expected<void, std::string> change_mcp_servers(const std::function<void(std::vector<ServerCfg>&)>& change) {
  std::lock_guard lock(file_lock());
  return change_locked(change);
}

// Registers a server for a plugin and returns the name it was stored under. The lock is held from
// the ownership check to the writing of the note, so no other change made through this code can
// slip in between.
std::expected<std::string, std::string> add_plugin_mcp_server(const std::string& plugin, ServerCfg cfg) {
  cfg.name = chosen_name(cfg);
  std::lock_guard lock(file_lock());
  auto notes = read_plugin_notes();
  const RawList raw = read_raw();
  // Refused here, because change_locked would move the file aside and go on with an empty list,
  // and nobody could tell whose entry had the name.
  if (raw.state == FileState::Unreadable)
    return std::unexpected("mcp_servers.json не читается (" + raw.why + "): MCP-сервер " + cfg.name + " не добавлен");
  // An entry that runs just this program already (the plugin's own, set up before its entries
  // were noted) is taken over; any other of the name is someone else's.
  auto same_program = [&](const ServerCfg& s) { return s.command == cfg.command && s.args == cfg.args && s.url == cfg.url; };
  // Looks at every entry of the name, not just the first, since put_http removes them all.
  for (const auto& s : raw.list)
    if (s.name == cfg.name && !is_plugins(s, plugin, notes) && !same_program(s))
      return std::unexpected("MCP-сервер " + cfg.name + " уже есть в списке клиента, и он не от плагина " + plugin +
                             ": не заменён");
  // Reads the file a second time; the lock is still held, so it works on the list that was just
  // checked.
  auto changed = change_locked([&](std::vector<ServerCfg>& list) {
    if (core::trim(cfg.url).empty()) put_stdio(list, cfg);
    else put_http(list, cfg);
  });
  if (!changed) return std::unexpected(changed.error());
  // Leaves one note per name, whichever plugin wrote the earlier one.
  std::erase_if(notes, [&](const PluginServerNote& n) { return n.name == cfg.name; });
  notes.push_back({cfg.name, plugin, cfg.command, cfg.url, cfg.args});
  // The entry is saved before its note. If this write fails, the entry stays without one, and a
  // repeated call with the same program takes it over through same_program.
  if (auto r = write_plugin_notes(notes); !r) return std::unexpected(r.error());
  return cfg.name;
}

// Sorts the names into removed and kept, then rewrites the list and the notes only where something
// changed. A name the list doesn't hold appears in neither result.
std::expected<PluginServersRemoval, std::string> remove_plugin_mcp_servers(const std::string& plugin,
                                                                           const std::vector<std::string>& names) {
  std::lock_guard lock(file_lock());
  auto notes = read_plugin_notes();
  const RawList raw = read_raw();
  if (raw.state == FileState::Unreadable)
    return std::unexpected("mcp_servers.json не читается (" + raw.why + "): серверы плагина " + plugin +
                           " не сняты");
  PluginServersRemoval out;
  for (const auto& name : names) {
    // Needed because the all_of below is also true when no entry has the name.
    const bool listed = std::ranges::any_of(raw.list, [&](const ServerCfg& s) { return s.name == name; });
    if (!listed) continue;
    // One entry of the name that isn't the plugin's is enough to keep them all, since the removal
    // goes by name alone.
    const bool all_its = std::ranges::all_of(
        raw.list, [&](const ServerCfg& s) { return s.name != name || is_plugins(s, plugin, notes); });
    (all_its ? out.removed : out.kept).push_back(name);
  }
  if (!out.removed.empty()) {
    auto changed = change_locked([&](std::vector<ServerCfg>& list) {
      std::erase_if(list, [&](const ServerCfg& s) { return std::ranges::find(out.removed, s.name) != out.removed.end(); });
    });
    if (!changed) return std::unexpected(changed.error());
  }
  const std::size_t before = notes.size();
  // Drops the notes of all the names asked for, also the kept ones, so from then on such an entry
  // counts as the user's.
  std::erase_if(notes, [&](const PluginServerNote& n) {
    return n.plugin == plugin && std::ranges::find(names, n.name) != names.end();
  });
  if (notes.size() != before)
    if (auto r = write_plugin_notes(notes); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, std::string> add_mcp_stdio_server(const std::string& name, const std::string& command,
                                                             const std::vector<std::string>& args,
                                                             const std::map<std::string, std::string>& env,
                                                             bool enabled) {
  ServerCfg cfg;
  cfg.command = command;
  cfg.args = args;
  cfg.env = env;
  cfg.enabled = enabled;
  // A stdio entry has no url to be named by.
  cfg.name = std::string(core::trim_unicode(name));
  if (cfg.name.empty()) cfg.name = core::derive_server_name(command, args);
  // Takes the lock itself, so this function must not be called with it held.
  auto changed = change_mcp_servers([&](std::vector<ServerCfg>& list) { put_stdio(list, cfg); });
  if (!changed) return std::unexpected(changed.error());
  return cfg.name;
}

std::expected<std::string, std::string> add_mcp_http_server(const ServerCfg& cfg) {
  ServerCfg named = cfg;
  named.name = chosen_name(cfg);
  auto changed = change_mcp_servers([&](std::vector<ServerCfg>& list) { put_http(list, named); });
  if (!changed) return std::unexpected(changed.error());
  // Returned because the caller may have passed a blank name and needs the one chosen to find the
  // entry again.
  return named.name;
}

}  // namespace qyx::client::mcp
