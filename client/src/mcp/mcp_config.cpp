#include "mcp/mcp_config.hpp"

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
  static bool read(TextReader& r, Map& out) {
    out.clear();
    int c = r.parse_whitespace();
    if (c < 0) return r.fail_at_peek(SyntaxCode::EofWhileParsingValue);
    if (c != '{') return r.invalid_type_at_peek("a map");
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    for (;;) {
      int k = r.next_key(first);
      if (k < 0) return false;
      if (k == 0) break;
      std::string_view key;
      if (!r.read_key(key)) return false;
      std::string name(key);
      if (!r.parse_object_colon()) return false;
      std::string value;
      if (!r.read_string(value)) return false;
      out.insert_or_assign(std::move(name), std::move(value));
    }
    r.leave();
    return r.end_map();
  }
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
  static std::mutex m;
  return m;
}

fs::path servers_path() { return client_data_dir() / "mcp_servers.json"; }
fs::path key_path() { return client_data_dir() / "mcp_secret.key"; }

std::vector<ServerCfg> default_list() {
  auto list = core::read_json_text<std::vector<ServerCfg>>(kDefaultServers);
  return list ? std::move(*list) : std::vector<ServerCfg>{};
}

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
  if (!fs::is_regular_file(path, ec)) return {FileState::Missing, {}};
  const auto text = core::read_file(path);
  if (!text) return {FileState::Unreadable, {}, core::read_error_text(path)};
  auto list = core::read_json_text<std::vector<ServerCfg>>(*text);
  if (!list) return {FileState::Unreadable, {}, list.error().text};
  for (auto& s : *list) {
    if (!core::is_sealed(s.oauth_client_secret)) continue;
    auto plain = core::open_secret(key_path(), s.oauth_client_secret);
    if (!plain) app::write_client_log("WARN", "MCP server " + s.name + ": stored OAuth client secret cannot be opened");
    s.oauth_client_secret = plain.value_or("");
  }
  return {FileState::Read, std::move(*list)};
}

std::expected<void, std::string> write_list(std::vector<ServerCfg> list) {
  if (auto d = core::ensure_dir(client_data_dir()); !d) return d;
  for (auto& s : list) {
    if (s.oauth_client_secret.empty()) continue;
    auto sealed = core::seal_secret(key_path(), s.oauth_client_secret);
    if (!sealed) return std::unexpected(sealed.error());
    s.oauth_client_secret = std::move(*sealed);
  }
  return core::write_atomic(servers_path(), core::write_json_text(list, true));
}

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
  if (!dir) return std::nullopt;
  return dir->string();
}

}  // namespace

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
    if (close == std::string_view::npos) {
      out += text[i++];
      continue;
    }
    const std::string name(text.substr(i + 1, close - i - 1));
    auto value = name.empty() ? std::nullopt : core::env_get(name.c_str());
    if (!value || !core::is_valid_utf8(*value)) value = folder_default(name);
    if (value && core::is_valid_utf8(*value)) {
      out += *value;
      i = close + 1;
    } else {
      out += '%';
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

std::expected<void, std::string> save_mcp_servers(const std::vector<ServerCfg>& list) {
  std::lock_guard lock(file_lock());
  return write_list(list);
}

std::expected<void, std::string> change_mcp_servers(const std::function<void(std::vector<ServerCfg>&)>& change) {
  std::lock_guard lock(file_lock());
  RawList raw = read_raw();
  if (raw.state == FileState::Missing) raw.list = default_list();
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

std::expected<std::string, std::string> add_mcp_stdio_server(const std::string& name, const std::string& command,
                                                             const std::vector<std::string>& args,
                                                             const std::map<std::string, std::string>& env,
                                                             bool enabled) {
  std::string chosen(core::trim_unicode(name));
  if (chosen.empty()) chosen = core::derive_server_name(command, args);
  auto changed = change_mcp_servers([&](std::vector<ServerCfg>& list) {
    for (auto& s : list) {
      if (s.name != chosen) continue;
      s.command = command;
      s.args = args;
      s.env = env;
      s.enabled = enabled;
      return;
    }
    ServerCfg s;
    s.name = chosen;
    s.command = command;
    s.args = args;
    s.env = env;
    s.enabled = enabled;
    list.push_back(std::move(s));
  });
  if (!changed) return std::unexpected(changed.error());
  return chosen;
}

std::expected<std::string, std::string> add_mcp_http_server(const ServerCfg& cfg) {
  std::string chosen(core::trim_unicode(cfg.name));
  if (chosen.empty()) chosen = std::string(core::trim_unicode(cfg.url));
  if (chosen.empty()) chosen = core::derive_server_name(cfg.command, cfg.args);
  auto changed = change_mcp_servers([&](std::vector<ServerCfg>& list) {
    std::erase_if(list, [&](const ServerCfg& s) { return s.name == chosen; });
    list.push_back(cfg);
    list.back().name = chosen;
  });
  if (!changed) return std::unexpected(changed.error());
  return chosen;
}

}  // namespace qyx::client::mcp
