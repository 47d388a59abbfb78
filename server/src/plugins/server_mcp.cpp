/*
 * Stores, edits and imports a list of MCP servers kept in one JSON file. Changes go through an
 * edit function that holds one mutex from read to write and hands the decoded list to a callback;
 * an unreadable file stops the change before the callback runs. An import turns pasted text into
 * entries, checks their names, then upserts them one by one, each with its own locked read and
 * write. The two plain read functions do not take the mutex.
 */
#include "plugins/server_mcp.hpp"

#include <algorithm>
#include <system_error>

#include "base/diag_log.hpp"
#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/name_limit.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/server_name.hpp"
#include "common/core/strings.hpp"

namespace qyx::plugins {
namespace {

using core::field;
using core::required;
using nlohmann::json;
namespace fs = std::filesystem;

// Ties members to their JSON keys; `name` and `command` are the required ones. A new member of
// ServerCfg needs a row here to be tied to a key.
constexpr core::FieldOps kServerCfgFields[] = {
    required<&ServerCfg::name>("name"),
    required<&ServerCfg::command>("command"),
    field<&ServerCfg::args>("args"),
    field<&ServerCfg::env>("env"),
};
inline constexpr core::RecordSpec kServerCfgSpec{"ServerCfg", kServerCfgFields};

}  // namespace
}  // namespace qyx::plugins

namespace qyx::core {
// A specialization has to be declared in a namespace enclosing its template, so the plugin
// namespace closes around it. It must also come before the first use of the record reader on
// ServerCfg.
template <>
struct RecordTraits<plugins::ServerCfg> : RecordOf<plugins::kServerCfgSpec> {};
}  // namespace qyx::core

namespace qyx::plugins {
namespace {

// Absent and Unreadable stay apart because an edit may start a new file but must refuse to replace
// one it cannot read.
enum class FileState { Absent, Read, Unreadable };

// `why` says what made the file unreadable.
FileState read_list(std::vector<ServerCfg>& out, std::string* why = nullptr) {
  // Cleared first and assigned only after the whole text has parsed, so each result except Read
  // leaves the list empty.
  out.clear();
  const fs::path p = server_mcp_path();
  std::error_code ec;
  if (!fs::exists(p, ec)) return FileState::Absent;
  auto unreadable = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return FileState::Unreadable;
  };
  const auto text = core::read_file(p);
  if (!text) return unreadable(core::read_error_text(p));
  if (!core::is_valid_utf8(*text)) return unreadable("не UTF-8");
  auto list = core::read_json_text<std::vector<ServerCfg>>(*text);
  if (!list) return unreadable(list.error().text);
  out = std::move(*list);
  return FileState::Read;
}

// The text must begin with kServerMcpBroken: the import compares the start of an error with it to
// choose status 409 over 500.
std::string broken_head() { return std::string(kServerMcpBroken) + " (" + server_mcp_path().string() + ")"; }

// A file that is there but does not read is not to be written over: its entries would be lost.
std::expected<void, std::string> broken_list() {
  base::log_warn("mcp_servers.json is unreadable; the change was not written");
  return std::unexpected(broken_head() + ": его записи не читаются — исправьте или удалите файл; изменение не записано");
}

std::expected<void, std::string> write_list(const std::vector<ServerCfg>& list) {
  const fs::path p = server_mcp_path();
  if (auto r = core::ensure_dir(p.parent_path()); !r) return r;
  return core::write_atomic(p, server_mcp_file_text(list));
}

std::string trimmed(std::string_view s) { return std::string(core::trim_unicode(s)); }

}  // namespace

fs::path server_mcp_path() { return base::resolve_data_dir() / "mcp_servers.json"; }

std::mutex& server_mcp_mutex() {
  static std::mutex m;
  return m;
}

std::vector<ServerCfg> load_server_mcp_configs() {
  std::vector<ServerCfg> list;
  // The state is dropped here, so an absent file and a broken one look alike to the caller;
  // read_server_mcp_configs tells them apart.
  read_list(list);
  return list;
}

ServerMcpListing read_server_mcp_configs() {
  ServerMcpListing out;
  std::string why;
  if (read_list(out.servers, &why) == FileState::Unreadable)
    out.error = broken_head() + ": " + why + " — его записи не читаются; исправьте или удалите файл";
  return out;
}

std::string server_mcp_file_text(const std::vector<ServerCfg>& list) { return core::write_json_text(list, true); }

std::expected<void, std::string> edit_server_mcp_configs(const std::function<void(std::vector<ServerCfg>&)>& change) {
  std::lock_guard lk(server_mcp_mutex());
  std::vector<ServerCfg> list;
  if (read_list(list) == FileState::Unreadable) return broken_list();
  // Runs with the mutex held. std::mutex is not recursive, so a callback must not call another
  // edit function of this list.
  change(list);
  return write_list(list);
}

std::expected<void, std::string> edit_server_mcp_configs_if(const std::function<bool(std::vector<ServerCfg>&)>& change) {
  std::lock_guard lk(server_mcp_mutex());
  std::vector<ServerCfg> list;
  if (read_list(list) == FileState::Unreadable) return broken_list();
  // Declining drops the list read above, even if `change` had already altered it.
  if (!change(list)) return {};
  return write_list(list);
}

nlohmann::ordered_json server_cfg_json(const ServerCfg& cfg) {
  // An ordered object keeps insertion order; plain json would sort the keys as args, command, env,
  // name.
  nlohmann::ordered_json o;
  o["name"] = cfg.name;
  o["command"] = cfg.command;
  o["args"] = cfg.args;
  // Set before the loop so that an empty environment shows as {} and not as a missing member.
  o["env"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : cfg.env) o["env"][k] = v;
  return o;
}

std::expected<void, std::string> save_server_mcp_configs(const std::vector<ServerCfg>& list) {
  // The stored entries are discarded, but they are still read first: a broken file refuses a full
  // replacement too.
  return edit_server_mcp_configs([&](std::vector<ServerCfg>& l) { l = list; });
}

std::expected<void, std::string> upsert_server_mcp_config(const ServerCfg& cfg) {
  return edit_server_mcp_configs([&](std::vector<ServerCfg>& l) {
    // A replaced entry moves to the end: upserting b into a, b, c gives a, c, b.
    std::erase_if(l, [&](const ServerCfg& c) { return c.name == cfg.name; });
    l.push_back(cfg);
  });
}

std::optional<ServerCfg> server_cfg_from_json(const json& v, std::optional<std::string_view> key) {
  if (!v.is_object()) return std::nullopt;
  const auto cmd = v.find("command");
  if (cmd == v.end() || !cmd->is_string()) return std::nullopt;
  ServerCfg c;
  c.command = trimmed(cmd->get_ref<const std::string&>());
  // Items of another type are dropped one by one and the rest kept: ["-y", 5, "pkg"] gives -y and
  // pkg. The env values below follow the same rule.
  if (const auto a = v.find("args"); a != v.end() && a->is_array())
    for (const auto& x : *a)
      if (x.is_string()) c.args.push_back(x.get<std::string>());
  if (const auto e = v.find("env"); e != v.end() && e->is_object())
    for (const auto& [k, x] : e->items())
      if (x.is_string()) c.env[k] = x.get<std::string>();
  // The entry's own text `name` wins over the key it stood under, and a name derived from the
  // command is the last resort. A `name` that is not text counts as missing.
  if (const auto n = v.find("name"); n != v.end() && n->is_string())
    c.name = n->get<std::string>();
  else if (key)
    c.name = std::string(*key);
  else
    c.name = core::derive_server_name(c.command, c.args);
  return c;
}

// Quotes may open inside a word, and only non-empty words are kept: npx "my pkg" a'b c'd gives
// npx, my pkg and ab cd. Inside one kind of quote the other kind is ordinary text, and an unclosed
// quote runs to the end of the input.
std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    if (quote) {
      if (ch == quote)
        quote = 0;
      else
        cur += ch;
      ++i;
      continue;
    }
    if (ch == '"' || ch == '\'') {
      quote = ch;
      ++i;
      continue;
    }
    if (const std::size_t n = core::unicode_space_len(text, i); n > 0) {
      // A moved-from string has an unspecified value; the clear() that follows makes the next word
      // start empty.
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      i += n;
      continue;
    }
    cur += ch;
    ++i;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::expected<std::vector<std::string>, ImportFailure> import_mcp_servers_json(std::string_view text) {
  const std::string_view t = core::trim_unicode(text);
  if (t.empty()) return std::unexpected(ImportFailure{400, "пустой ввод"});
  std::vector<ServerCfg> servers;
  // The first character alone picks the format, so broken JSON is an error and is not retried as a
  // command line.
  if (t.front() == '{' || t.front() == '[') {
    auto parsed = core::read_json_text<json>(t);
    if (!parsed) return std::unexpected(ImportFailure{400, "невалидный JSON: " + parsed.error().text});
    const json& v = *parsed;
    if (v.is_array()) {
      // Invalid elements are skipped; the import fails only when none is left. The same holds for
      // the entries of `mcpServers`.
      for (const auto& x : v)
        if (auto c = server_cfg_from_json(x)) servers.push_back(std::move(*c));
      if (servers.empty()) return std::unexpected(ImportFailure{400, "в массиве нет валидных серверов"});
    } else if (const auto m = v.find("mcpServers"); m != v.end()) {
      // An `mcpServers` that is not an object leaves the list empty and so ends in the error
      // below. The single-server form is not tried once this member is present.
      if (m->is_object())
        for (const auto& [k, x] : m->items())  // keys come sorted byte by byte
          if (auto c = server_cfg_from_json(x, k)) servers.push_back(std::move(*c));
      if (servers.empty()) return std::unexpected(ImportFailure{400, "в mcpServers нет валидных серверов"});
    } else {
      auto c = server_cfg_from_json(v);
      if (!c) return std::unexpected(ImportFailure{400, "нет command"});
      servers.push_back(std::move(*c));
    }
  } else {
    auto words = split_command_line(t);
    if (words.empty()) return std::unexpected(ImportFailure{400, "пустая команда"});
    ServerCfg c;
    c.command = words.front();
    c.args.assign(words.begin() + 1, words.end());
    c.name = core::derive_server_name(c.command, c.args);
    servers.push_back(std::move(c));
  }
  // A name becomes a key of the configuration and of every chat's server list.
  for (const auto& c : servers)
    if (c.name.size() > core::kMaxNameBytes)
      return std::unexpected(ImportFailure{400, "name: длиннее " + std::to_string(core::kMaxNameBytes) + " байт"});
  // Nothing has been written up to here, so one overlong name refuses the whole import. From here
  // on a failure ends the loop, and entries upserted before it stay in the file.
  std::vector<std::string> added;
  for (const auto& c : servers) {
    if (auto r = upsert_server_mcp_config(c); !r)
      return std::unexpected(ImportFailure{r.error().starts_with(kServerMcpBroken) ? 409 : 500, r.error()});
    added.push_back(c.name);
  }
  return added;
}

}  // namespace qyx::plugins
