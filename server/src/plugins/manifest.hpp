// A plugin bundle's `plugin.json`: the manifest and its four nested records, read strictly
// (a repeated key, a wrong type, a missing required member or trailing text refuses the whole
// file) and written back with every field in table order.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::plugins {

// What a tool without `parameters` takes: an object with no properties.
nlohmann::json default_tool_parameters();

struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::json parameters = default_tool_parameters();
  std::optional<std::string> side;  // nothing: "server"
  std::optional<std::string> kind;  // nothing: "ps1" (client side only)
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::uint64_t> timeout_ms;  // nothing: 120000; cut to 86400000 when run
};

struct McpSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string transport;
  std::optional<bool> enabled;  // nothing: registered as enabled
};

struct LocalToolSpec {
  std::string name;
  std::string description;
  std::string kind = "cmd";
  std::string command;
  std::optional<std::string> cwd;
};

struct DaemonSpec {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  bool restart = false;
};

struct Manifest {
  std::string id, name, version, description, prompt, chat_id;
  bool inherit_env = false;
  std::optional<bool> enabled;  // false: disabled; nothing or true: present
  std::vector<ToolSpec> tools;
  std::vector<McpSpec> mcp;
  std::vector<LocalToolSpec> local_tools;
  std::optional<DaemonSpec> daemon;
};

// 1 to 64 bytes, each an ASCII letter, digit, "-" or "_".
bool is_plugin_id(std::string_view id);

// The manifest of JSON text, by the record rules alone (the id rule is not applied); the error
// is the reader's positioned text.
std::expected<Manifest, std::string> parse_plugin_manifest(std::string_view text);
// Every field in table order, absent optionals as null, two-space indent, no final line end.
std::string render_plugin_manifest(const Manifest& m);
// The manifest of the folder's plugin.json; nothing when it is missing, unreadable, not UTF-8,
// refused by the reader or its id breaks the id rule.
std::optional<Manifest> load_plugin_manifest(const std::filesystem::path& dir);

}  // namespace qyx::plugins
