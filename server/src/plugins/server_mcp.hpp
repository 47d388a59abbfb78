// The server's own list of MCP servers (started as local processes over stdio), kept in
// `mcp_servers.json` of the data folder, and the import of a pasted configuration text.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::plugins {

struct ServerCfg {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool operator==(const ServerCfg&) const = default;
};

std::filesystem::path server_mcp_path();

inline constexpr std::string_view kServerMcpBroken = "mcp_servers.json повреждён";

// Held from the read to the end of the write by every change of the file, so changes from
// several request threads never lose one another. The changes below take it themselves: a
// caller holding it must not call them (a route that reads, decides and writes uses
// edit_server_mcp_configs instead).
std::mutex& server_mcp_mutex();

// The stored list; empty when the file is absent, unreadable, not UTF-8 or breaks the record
// rules (a missing, repeated or mistyped member, trailing text). Never fails.
std::vector<ServerCfg> load_server_mcp_configs();
// The stored list, and why it is not when the file is there but does not read: the error names
// the file and the reader's reason, and the list is then empty.
struct ServerMcpListing {
  std::vector<ServerCfg> servers;
  std::optional<std::string> error;
};
ServerMcpListing read_server_mcp_configs();
// The list as written: pretty, two-space indent, four members per entry, no final line end.
std::string server_mcp_file_text(const std::vector<ServerCfg>& list);
// Reads the list, lets `change` edit it and writes it back, all under server_mcp_mutex(). A file
// that is there but does not read is never written over (its entries would be lost): the change
// is refused with a text beginning kServerMcpBroken. The error is the system's text.
std::expected<void, std::string> edit_server_mcp_configs(const std::function<void(std::vector<ServerCfg>&)>& change);
// The same, but `change` may decline (returns false): then nothing is written and the call
// succeeds.
std::expected<void, std::string> edit_server_mcp_configs_if(const std::function<bool(std::vector<ServerCfg>&)>& change);
// Replaces the whole list (the delete route).
std::expected<void, std::string> save_server_mcp_configs(const std::vector<ServerCfg>& list);
// Drops every entry of the same name and appends `cfg`.
std::expected<void, std::string> upsert_server_mcp_config(const ServerCfg& cfg);

// One entry as the file and the routes show it: name, command, args, env in that order.
nlohmann::ordered_json server_cfg_json(const ServerCfg& cfg);

// A server from one JSON value: an object with a text `command` (trimmed), else nothing.
std::optional<ServerCfg> server_cfg_from_json(const nlohmann::json& v, std::optional<std::string_view> key = {});
// Words of a command line: quotes (' or ") group and are dropped; no escape character.
std::vector<std::string> split_command_line(std::string_view text);

struct ImportFailure {
  int status = 400;
  std::string message;
};
// Writes the servers the text describes (an `mcpServers` object, an array, one server object or
// a command line) one after another; the names written, in order.
std::expected<std::vector<std::string>, ImportFailure> import_mcp_servers_json(std::string_view text);

}  // namespace qyx::plugins
