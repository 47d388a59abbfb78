// The installed plugins as the server reads them from the `plugins` folder of its data folder
// (re-read on every call), the active list, and the rules every plugin process passes: the
// command allow-list, placeholder expansion and the reduced environment.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/manifest.hpp"

namespace qyx::plugins {

struct InstalledPlugin {
  Manifest manifest;
  std::filesystem::path dir;  // where it was loaded from (the `.source` target when linked)
};

// <data folder>/plugins; nothing is created.
std::filesystem::path plugins_dir();
std::filesystem::path active_plugins_path();

// Where the plugin of a folder in the plugins folder keeps its files: the trimmed path of its
// `.source` when that holds plugin.json, else the folder itself.
std::filesystem::path plugin_files_dir(const std::filesystem::path& entry);
// Installed and not disabled, sorted by id bytes (ties in listing order). Every folder of the
// plugins folder (links to folders too) whose `.source` names a folder holding plugin.json is
// that plugin, else its own plugin.json. Nothing is cached.
std::vector<InstalledPlugin> discover_plugins();
// The same with the disabled ones (switched off, left for the user to switch on).
std::vector<InstalledPlugin> installed_plugins();
// active.json as stored; every discovered id when it is missing or not a list of texts.
std::vector<std::string> load_active_plugins();
// One object per discovered plugin, in discovery order: active, daemon (its command or null),
// description, enabled, id, mcp (server names), name, path, tools (the plugin tool names),
// version. `active` is the server-wide state, from one read of the active list.
nlohmann::json plugins_to_json();
// One object per installed plugin that is switched off, in id order: the keys of plugins_to_json
// but `active`, and installed_by ("model", "user" or null when not known), linked (its files are
// a `.source` folder, whose manifest the switch does not change) and local_tools (their tool names).
nlohmann::json switched_off_plugins_json();

// ASCII letters, digits, "-" and "_" kept; every other character becomes one "_".
std::string sanitize_tool_name(std::string_view name);
// "plugin_<id>__<tool>", both parts sanitised.
std::string plugin_tool_name(std::string_view id, std::string_view tool);

// QYX_PLUGIN_ALLOWED_COMMANDS (comma list, "*" for all; unset or empty allows all) against the
// command's first word or its file stem.
bool plugin_command_allowed(std::string_view command);
// "{{plugin}}" and "{{<argument>}}" replaced, one after another.
std::string expand_plugin_placeholders(std::string_view text, const nlohmann::json& args,
                                       const std::filesystem::path& plugin_dir);
// The environment of a plugin process that does not inherit the server's: the kept system
// variables that are set, then `extra`.
std::map<std::string, std::string> plugin_process_env(const std::map<std::string, std::string>& extra);

// Installs discovery as the turn's plugin source, so the prompt carries active plugins' texts.
void install_plugin_prompt_source();

}  // namespace qyx::plugins
