// The workers behind the local job dispatcher, as one table of functions: the dispatcher
// chooses and calls them, tests put recorders in their place. Also the two jobs carried out
// in the dispatcher itself (ast-grep and the tool-definition install) and the sandbox check.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/process_runner.hpp"
#include "bridge/python_job.hpp"
#include "mcp/mcp_host.hpp"

namespace qyx::client::bridge {

struct LocalJobServices {
  std::function<nlohmann::json(const RunRequest&)> run_process;
  std::function<nlohmann::json(const PythonJob&)> run_python_job;
  std::function<nlohmann::json(const nlohmann::json& args)> local_fs;
  std::function<nlohmann::json(const std::string& root)> summarize_project;
  std::function<nlohmann::json(const std::string& root)> check_project;
  std::function<nlohmann::json(std::string_view root, std::string_view query, std::size_t limit)> query_local_symbols;
  std::function<std::size_t()> kill_all_children;
  std::function<nlohmann::json()> get_mcp_catalog;
  std::function<nlohmann::json(const std::string& server, const std::string& tool, const nlohmann::json& arguments)>
      mcp_call_tool;
  std::function<std::expected<std::string, std::string>(const mcp::ServerCfg&)> add_mcp_http_server;
  std::function<std::expected<std::string, std::string>(const std::string& name, const std::string& command,
                                                        const std::vector<std::string>& args,
                                                        const std::map<std::string, std::string>& env, bool enabled)>
      add_mcp_stdio_server;
  std::function<std::expected<std::string, std::string>(const std::string& plugin, const mcp::ServerCfg&)>
      add_plugin_mcp_server;
  std::function<std::expected<mcp::PluginServersRemoval, std::string>(const std::string& plugin,
                                                                      const std::vector<std::string>& names)>
      remove_plugin_mcp_servers;
  // Ends the running process of a server whose entry was removed.
  std::function<void(const std::string& name)> close_mcp_server;
  std::function<void()> invalidate_mcp_catalog;
  std::function<nlohmann::json(const nlohmann::json& args)> capture_screenshot;
  std::function<nlohmann::json(const std::string& op, const std::string& path, std::uint64_t line, std::uint64_t col,
                               const std::string& root, const std::string& new_name)>
      run_lsp_request;
  std::function<nlohmann::json(const std::string& folder, const std::string& query, const std::string& prefix,
                               std::uint64_t limit, const std::string& url, const std::string& model,
                               const std::string& key)>
      local_semantic_search;
  std::function<std::filesystem::path()> local_tools_dir;
};

// The real workers of every job.
const LocalJobServices& default_local_job_services();

// dispatch_local_job with the given workers.
nlohmann::json dispatch_local_job(std::string_view name, const nlohmann::json& args, const LocalJobServices& services);

// ast-grep (PATH's "ast-grep") with -p pattern [--lang lang] path, started from an argv list.
nlohmann::json run_ast_grep(const std::string& pattern, const std::string& path, const std::string& lang);

// Writes each {name, tool} element of `files` as <name with [^A-Za-z0-9_-] as "_">.json into
// `dir`: {ok, written, dir}, or {error} at the first failed write. For a plugin's set-up
// (`plugin` not empty) each definition carries "plugin": its id, and a file of that name that
// is not the plugin's (the user's own tool) stops the job with {error}, left as it is.
nlohmann::json install_local_tools(const nlohmann::json& files, const std::filesystem::path& dir,
                                   const std::string& plugin = {});
// For a plugin's removal: deletes the definition file of each name in `names` that carries the
// plugin's id; another tool under such a name is kept. {dir, kept, ok, removed} (tool names), or
// {error} at the first failed deletion.
nlohmann::json remove_local_tools(const nlohmann::json& names, const std::filesystem::path& dir,
                                  const std::string& plugin);

// With a text "sandbox_root" in the job's arguments: the refusal for a path whose real path
// (or that of its nearest existing ancestor) lies outside the root's real path.
std::optional<nlohmann::json> sandbox_refusal(const nlohmann::json& args, std::string_view path);

}  // namespace qyx::client::bridge
