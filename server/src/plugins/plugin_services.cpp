/*
 * Scans the folders under the data folder's plugins directory into parsed manifests, each paired
 * with the folder it was read from. installed_plugins does the scan and discover_plugins drops the
 * switched-off ones; the JSON listings, the fallback active list and the prompt source are each
 * built on one of these two. Nothing is remembered between calls, so a changed file shows at the
 * next one. The remaining functions are rules applied to text: how tool names are formed, which
 * commands the environment's list admits, how arguments enter a template and which variables a
 * plugin process receives.
 */
#include "plugins/plugin_services.hpp"

#include <algorithm>

#include "agent/prompt_services.hpp"
#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "plugins/plugin_state.hpp"

namespace qyx::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using core::read_file;

std::string ascii_lower(std::string_view s) { return core::ascii_lower(s); }

}  // namespace

fs::path plugins_dir() { return base::resolve_data_dir() / "plugins"; }
fs::path active_plugins_path() { return plugins_dir() / "active.json"; }

// Follows one link only: a `.source` inside the target folder is not read. A relative target is
// looked up from the process's working directory, not from the entry.
fs::path plugin_files_dir(const fs::path& entry) {
  if (const auto src = read_file(entry / ".source")) {
    const fs::path target(std::string(core::trim_unicode(*src)));
    std::error_code ec;
    if (!target.empty() && fs::exists(target / "plugin.json", ec)) return target;
  }
  return entry;
}

std::vector<InstalledPlugin> installed_plugins() {
  std::vector<InstalledPlugin> out;
  std::error_code ec;
  // With an error code the iterator does not throw: if the plugins folder is missing, ec is set,
  // the loop never runs and the list is empty. An error midway ends the scan and keeps what was
  // already found.
  fs::directory_iterator it(plugins_dir(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so an entry that cannot be examined is skipped instead of ending the
    // loop through its !ec test.
    std::error_code sec;
    // A dot name is an install's swap folder (a plugin id holds no dot), never a plugin.
    if (!it->is_directory(sec) || it->path().filename().string().starts_with('.')) continue;
    fs::path dir = plugin_files_dir(it->path());
    auto m = load_plugin_manifest(dir);
    // A folder whose manifest does not load is passed over, so it cannot hide the other plugins.
    if (!m) continue;
    out.push_back({std::move(*m), std::move(dir)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const InstalledPlugin& a, const InstalledPlugin& b) { return a.manifest.id < b.manifest.id; });
  return out;
}

std::vector<InstalledPlugin> discover_plugins() {
  auto out = installed_plugins();
  // enabled is optional, and an empty optional does not equal false, so a manifest that leaves the
  // field out stays in.
  std::erase_if(out, [](const InstalledPlugin& p) { return p.manifest.enabled == false; });
  return out;
}

std::vector<std::string> load_active_plugins() {
  // A stored "[]" is a valid list and means that nothing is active, while a missing file means
  // that everything discovered is. One element of another type, as in ["a", 3], discards the whole
  // stored list. Stored ids are not checked against the installed plugins.
  if (const auto text = read_file(active_plugins_path())) {
    auto parsed = core::parse_json(*text);
    if (parsed && parsed->is_array() &&
        std::all_of(parsed->begin(), parsed->end(), [](const json& e) { return e.is_string(); }))
      return parsed->get<std::vector<std::string>>();
  }
  std::vector<std::string> ids;
  for (const auto& p : discover_plugins()) ids.push_back(p.manifest.id);
  return ids;
}

namespace {

// What both listings show of a plugin.
json plugin_json(const InstalledPlugin& p) {
  const Manifest& m = p.manifest;
  json tools = json::array(), mcp = json::array();
  for (const auto& t : m.tools) tools.push_back(plugin_tool_name(m.id, t.name));
  for (const auto& s : m.mcp) mcp.push_back(s.name);
  return json{{"daemon", m.daemon ? json(m.daemon->command) : json(nullptr)},
              {"description", m.description},
              {"enabled", m.enabled.value_or(true)},
              {"id", m.id},
              {"mcp", std::move(mcp)},
              {"name", m.name},
              {"path", p.dir.string()},
              {"tools", std::move(tools)},
              {"version", m.version}};
}

}  // namespace

json plugins_to_json() {
  const std::vector<std::string> active = load_active_plugins();
  json out = json::array();
  for (const auto& p : discover_plugins()) {
    json o = plugin_json(p);
    o["active"] = std::find(active.begin(), active.end(), p.manifest.id) != active.end();
    out.push_back(std::move(o));
  }
  return out;
}

json switched_off_plugins_json() {
  json out = json::array();
  for (const auto& p : installed_plugins()) {
    // Only an explicit false gets past this line; an empty optional differs from false and is
    // skipped.
    if (p.manifest.enabled != false) continue;
    json o = plugin_json(p);
    json local = json::array();
    for (const auto& t : p.manifest.local_tools) local.push_back(plugin_tool_name(p.manifest.id, t.name));
    // The record and the link check both look in the folder named after the manifest's id, so they
    // rely on the plugin's own folder carrying that name.
    const auto record = read_install_record(p.manifest.id);
    o["installed_by"] = record && !record->by.empty() ? json(record->by) : json(nullptr);
    // plugin_files_dir returns the entry unchanged unless it took the `.source` target, so a
    // different path means linked.
    o["linked"] = plugin_files_dir(plugins_dir() / p.manifest.id) != plugins_dir() / p.manifest.id;
    o["local_tools"] = std::move(local);
    out.push_back(std::move(o));
  }
  return out;
}

// Distinct names can come out equal: "a.b" and "a b" both give "a_b". Callers that need unique
// names must check the result.
std::string sanitize_tool_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) && c < 0x80) out.push_back(static_cast<char>(c));
    else if (c == '-' || c == '_') out.push_back(static_cast<char>(c));
    else out.push_back('_');
    if (c < 0x80) {
      ++i;
    } else {
      // Moves past the whole character, so a multi-byte letter yields one "_" and not one per
      // byte; "é" is two bytes but a single "_".
      std::size_t j = i;
      core::decode_utf8(name, j);
      i = j;
    }
  }
  return out;
}

// For example, id "my-app" and tool "run.it" give "plugin_my-app__run_it".
std::string plugin_tool_name(std::string_view id, std::string_view tool) {
  return "plugin_" + sanitize_tool_name(id) + "__" + sanitize_tool_name(tool);
}

namespace {

// The program's real path (links resolved, as far as it exists) lies in the plugins folder.
bool inside_plugins_folder(const std::string& program) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(plugins_dir(), ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(fs::absolute(program, ec), ec);
  return !ec && core::path_is_within(real, root);
}

}  // namespace

// Compares in two steps, ignoring ASCII case: first the whole first word, then its file stem. Only
// a match by stem goes on to the plugins folder check, so an entry that spells out a full path
// admits exactly that path, wherever it lies.
bool plugin_command_allowed(std::string_view command) {
  std::vector<std::string> list;
  const std::string raw = core::env_get("QYX_PLUGIN_ALLOWED_COMMANDS").value_or("");
  std::size_t start = 0;
  // The bound includes raw.size() so that a trailing comma leads to a valid empty substr, which is
  // dropped: "node, Python," gives "node" and "python".
  while (start <= raw.size()) {
    const auto c = raw.find(',', start);
    const std::string_view part = core::trim_unicode(std::string_view(raw).substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (!part.empty()) list.push_back(ascii_lower(part));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  if (list.empty()) return true;
  if (std::find(list.begin(), list.end(), "*") != list.end()) return true;
  std::string_view rest = command;
  std::size_t i = 0;
  while (i < rest.size() && core::unicode_space_len(rest, i) > 0) i += core::unicode_space_len(rest, i);
  std::size_t j = i;
  while (j < rest.size() && core::unicode_space_len(rest, j) == 0) ++j;
  std::string_view word = rest.substr(i, j - i);
  // A command of nothing but spaces has no first word, so the whole text is compared instead.
  if (word.empty()) word = command;
  std::string_view last = word;
  // Both separators count on every platform: "C:\tools\Node.exe" gives "Node.exe", then the stem
  // "Node", compared as "node".
  if (const auto sep = word.find_last_of("/\\"); sep != std::string_view::npos) last = word.substr(sep + 1);
  std::string_view stem = last;
  if (last != ".." ) {
    const auto dot = last.rfind('.');
    // Only the last extension goes, so "run.tar.gz" becomes "run.tar". A leading dot is no
    // extension: ".tool" stays whole.
    if (dot != std::string_view::npos && dot > 0) stem = last.substr(0, dot);
  }
  if (stem.empty()) stem = word;
  const std::string s = ascii_lower(stem), w = ascii_lower(word);
  if (std::any_of(list.begin(), list.end(), [&](const std::string& e) { return e == w; })) return true;
  if (!std::any_of(list.begin(), list.end(), [&](const std::string& e) { return e == s; })) return false;
  // A bare name admits that program from the system, never a file of the same name that a
  // plugin brought along: the plugins folder is what a plugin's own files can fill.
  if (word.find_first_of("/\\") != std::string_view::npos && inside_plugins_folder(std::string(word))) return false;
  return true;
}

// Strings go in bare and other values as compact JSON, without any quoting for a shell. A
// placeholder that matches no argument stays in the text.
std::string expand_plugin_placeholders(std::string_view text, const json& args, const fs::path& plugin_dir) {
  auto replace_all = [](std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    // Continues after the inserted text; otherwise a value containing its own placeholder would be
    // replaced forever.
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  };
  std::string out(text);
  // Done before the arguments, so an argument called "plugin" does not take over this placeholder
  // in the template.
  replace_all(out, "{{plugin}}", plugin_dir.string());
  // Each pass also sees what earlier passes inserted: with a = "{{b}}" and b = "x", "{{a}}" ends
  // as "x", because a comes before b.
  if (args.is_object())
    for (auto it = args.begin(); it != args.end(); ++it)  // nlohmann objects iterate in key order
      replace_all(out, "{{" + it.key() + "}}", it->is_string() ? it->get<std::string>() : core::json_compact(*it));
  return out;
}

std::map<std::string, std::string> plugin_process_env(const std::map<std::string, std::string>& extra) {
  // The system variables a program needs to start; on Linux also the user's home, locale and shell.
  static constexpr const char* kKept[] = {"PATH",         "Path",        "SystemRoot",  "WINDIR",       "TEMP",
                                          "TMP",          "USERPROFILE", "HOMEDRIVE",   "HOMEPATH",     "APPDATA",
                                          "LOCALAPPDATA", "PROGRAMDATA", "PROGRAMFILES", "PROGRAMFILES(X86)",
                                          "COMPUTERNAME", "HOME",        "USER",        "LANG",         "TMPDIR",
                                          "SHELL",        "LOGNAME",     "LC_ALL",      "LC_CTYPE",
                                          "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                          "XDG_CACHE_HOME"};
  std::map<std::string, std::string> env;
  for (const char* k : kKept)
    if (auto v = core::env_get(k); v && core::is_valid_utf8(*v)) env[k] = *v;
  // Assigned last, so the caller's value wins over a kept system variable of the same name, PATH
  // included.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

void install_plugin_prompt_source() {
  // Starts from the services already installed and swaps one member, so the others survive. The
  // callback scans the disk each time it is called.
  auto services = agent::prompt_services();
  services.discover_plugins = [] {
    std::vector<agent::InstalledPlugin> out;
    for (auto& p : discover_plugins()) out.push_back({{p.manifest.id, p.manifest.name, p.manifest.prompt}});
    return out;
  };
  agent::install_prompt_services(std::move(services));
}

}  // namespace qyx::plugins
