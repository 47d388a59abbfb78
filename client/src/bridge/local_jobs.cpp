// The local job dispatcher: reads a job's arguments (a member of another type than expected
// counts as absent), chooses its worker and shapes the answer.
#include "bridge/local_jobs.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "bridge/file_actions.hpp"
#include "bridge/index_service.hpp"
#include "bridge/local_job_services.hpp"
#include "bridge/local_tools.hpp"
#include "codetools/code_tools.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "mcp/child_registry.hpp"
#include "mcp/mcp_session.hpp"
#include "ui_server/client_env.hpp"

namespace qyx::client::bridge {

namespace {

using nlohmann::json;

// The inner braces hold a key and a value, so the JSON library builds an object with one member
// and not an array.
json error(std::string text) { return {{"error", std::move(text)}}; }

// An empty string counts as present: {"cwd": ""} gives an engaged optional holding "", while a
// missing cwd gives nullopt. Callers that need this difference use this overload, the others the
// one with a default.
std::optional<std::string> text_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// The default replaces a missing or non-string member but not an empty one, so {"path": ""} stays
// "" and does not turn into a caller's ".".
std::string text_arg(const json& args, const char* key, std::string_view def) {
  return text_arg(args, key).value_or(std::string(def));
}
// Numbers and texts are not converted: {"enabled": 0} and {"enabled": "false"} both give the
// default, and only a JSON true or false overrides it.
bool flag_arg(const json& args, const char* key, bool def) {
  if (!args.is_object()) return def;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : def;
}
std::uint64_t count_arg(const json& args, const char* key, std::uint64_t def) {
  return core::count_member(args, key).value_or(def);
}

// Only the string members of an object argument.
std::map<std::string, std::string> json_string_map(const json& args, const char* key) {
  std::map<std::string, std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}
// Only the string elements of an array argument, in order.
std::vector<std::string> json_string_list(const json& args, const char* key) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return out;
  // Skipped elements leave no gap, so later ones move up: ["-p", 80, "x"] becomes ["-p", "x"].
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Gathers the arguments both runners share, then picks one by kind. The cwd and the time limit
// stay optional up to the worker, so no default for them is chosen here.
json local_exec(const json& args, const LocalJobServices& s) {
  const std::string kind = text_arg(args, "kind", "cmd");
  const std::string cmd = text_arg(args, "cmd", "");
  const auto cwd = text_arg(args, "cwd");
  // The refusal returns before either runner is called, so a refused job starts nothing.
  if (cwd)
    if (auto refused = sandbox_refusal(args, *cwd)) return *refused;
  const auto timeout_ms = core::count_member(args, "timeout_ms");
  const bool kill_childs = flag_arg(args, "kill_childs", true);
  // The comparison ignores case, so "Python" lands here too. Every other kind goes to run_process
  // in the spelling the job used, and it is that worker which has to interpret it.
  if (core::iequals(kind, "python")) return s.run_python_job(PythonJob{cmd, cwd, timeout_ms, kill_childs});
  return s.run_process(RunRequest{kind, cmd, cwd, timeout_ms, kill_childs});
}

// Takes no service table: loading, lookup and run are called directly, so recorders put into the
// table do not see this job.
json local_tool(const json& args) {
  const std::string name = text_arg(args, "name", "");
  // Read afresh every time, so an installed or edited definition is seen by the next job.
  const auto tools = load_local_tools();
  auto tool = find_local_tool(tools, name);
  if (!tool) return error("tool '" + name + "' not found");
  // The name reported is the one in the definition found, not the text of the request.
  return {{"result", run_local_tool(*tool)}, {"tool", tool->name}};
}

// There are three ways to save an entry. A url without a plugin goes to add_mcp_http_server, a
// plugin with or without a url goes to add_plugin_mcp_server, and a job with neither goes to
// add_mcp_stdio_server.
json local_mcp_add(const json& args, const LocalJobServices& s) {
  const std::string name = text_arg(args, "name", "");
  // Trimmed before the choice below, so a url of blanks counts as none and the job is read as a
  // command entry.
  const std::string url(core::trim(text_arg(args, "url", "")));
  const bool enabled = flag_arg(args, "enabled", true);
  // A plugin's set-up names the plugin: the entry is noted as its, for its removal.
  const std::string plugin(core::trim(text_arg(args, "plugin", "")));
  std::expected<std::string, std::string> saved;
  if (!url.empty() || !plugin.empty()) {
    mcp::ServerCfg cfg;
    cfg.name = name;
    cfg.env = json_string_map(args, "env");
    cfg.enabled = enabled;
    // A url wins over a command: when both are sent, command and args are not read. Without a url,
    // transport and headers keep the defaults of ServerCfg, even if the job names them.
    if (!url.empty()) {
      cfg.transport = text_arg(args, "transport", "http");
      cfg.url = url;
      cfg.headers = json_string_map(args, "headers");
    } else {
      cfg.command = text_arg(args, "command", "");
      cfg.args = json_string_list(args, "args");
    }
    // An empty plugin here implies a url, since the outer condition needs one of the two;
    // add_mcp_http_server therefore never gets a command entry from this job.
    saved = plugin.empty() ? s.add_mcp_http_server(cfg) : s.add_plugin_mcp_server(plugin, cfg);
  } else {
    saved = s.add_mcp_stdio_server(name, text_arg(args, "command", ""), json_string_list(args, "args"),
                                   json_string_map(args, "env"), enabled);
  }
  // A failed save returns before the invalidation, so the catalog is left as it was.
  if (!saved) return error(saved.error());
  // Has to follow the save: dropped earlier, the catalog could be filled again by a concurrent job
  // without the new server.
  s.invalidate_mcp_catalog();
  // The answer carries the name the worker returned, so a caller should go on with that one and
  // not with the name it sent.
  return {{"name", *saved}, {"ok", true}};
}

// A removed plugin's servers: those still its go, their processes end.
json local_mcp_remove(const json& args, const LocalJobServices& s) {
  const std::string plugin(core::trim(text_arg(args, "plugin", "")));
  // Tested after trimming, so a plugin of blanks is refused as well and the remove worker is not
  // called without an owner.
  if (plugin.empty()) return error("нужен plugin");
  auto done = s.remove_plugin_mcp_servers(plugin, json_string_list(args, "names"));
  if (!done) return error(done.error());
  // Goes over the removed names alone; a server listed under kept keeps its running process.
  for (const auto& name : done->removed) s.close_mcp_server(name);
  // When nothing was removed the catalog still holds, and the job succeeds with an empty removed
  // list.
  if (!done->removed.empty()) s.invalidate_mcp_catalog();
  return {{"kept", done->kept}, {"ok", true}, {"removed", done->removed}};
}

json local_symbols(const json& args, const LocalJobServices& s) {
  const std::string path = text_arg(args, "path", ".");
  if (auto refused = sandbox_refusal(args, path)) return *refused;
  // The limit is held within 1 to 500: 0 becomes 1, 9000 becomes 500, and a missing one becomes
  // 100. The bound also makes the cast to size_t below lossless on every platform.
  const std::uint64_t limit = std::clamp<std::uint64_t>(count_arg(args, "limit", 100), 1, 500);
  return s.query_local_symbols(path, text_arg(args, "query", ""), static_cast<std::size_t>(limit));
}

// The search blocks; it runs on a thread of its own, and a failure that escapes it is the
// job's answer instead of the poller's end.
json local_semantic(const json& args, const LocalJobServices& s) {
  const std::string path = text_arg(args, "path", ".");
  if (auto refused = sandbox_refusal(args, path)) return *refused;
  std::string prefix = text_arg(args, "prefix", "");
  // Brings a prefix typed with Windows separators to the "/" form, so "src\core" is searched as
  // "src/core".
  std::ranges::replace(prefix, '\\', '/');
  const std::string query = text_arg(args, "query", "");
  const std::uint64_t limit = count_arg(args, "limit", 8);
  const std::string url = text_arg(args, "url", "");
  const std::string model = text_arg(args, "model", "text-embedding");
  const std::string key = text_arg(args, "key", "");
  // Both variables are written by the search thread and read here without a lock. That holds
  // because they are read only after the join, which orders the writes before the reads.
  json result;
  bool failed = false;
  try {
    // Capturing by reference is sound only while this function waits for the thread; a detached
    // thread would outlive the strings it reads.
    std::thread semantic_thread([&] {
      try {
        result = s.local_semantic_search(path, query, prefix, limit, url, model, key);
      } catch (...) {
        // An exception leaving a thread's function ends the whole process through std::terminate,
        // so everything is caught inside the thread and reduced to the flag.
        failed = true;
      }
    });
    semantic_thread.join();
  } catch (const std::system_error&) {
    // Reached when the system cannot start the thread; the search has not run then, and result is
    // still null.
    failed = true;
  }
  // Both kinds of failure give this one text; the message of the original exception is not passed
  // on.
  if (failed) return error("semantic thread panic");
  return result;
}

json local_lsp(const json& args, const LocalJobServices& s) {
  const std::string path = text_arg(args, "path", "");
  const std::string root = text_arg(args, "root", "");
  // Path and root are checked separately, as either may point outside on its own. An empty one
  // counts as not given and is skipped.
  for (const auto& p : {path, root})
    if (!p.empty())
      if (auto refused = sandbox_refusal(args, p)) return *refused;
  return s.run_lsp_request(text_arg(args, "op", "definition"), path, count_arg(args, "line", 1),
                           count_arg(args, "col", 1), root, text_arg(args, "new_name", ""));
}

// Shared by the project info and project check jobs: the worker comes in as a function, so the
// default path and the sandbox check are the same for both.
json project_job(const json& args, const std::function<json(const std::string&)>& run) {
  const std::string path = text_arg(args, "path", ".");
  if (auto refused = sandbox_refusal(args, path)) return *refused;
  return run(path);
}

json local_ast_grep(const json& args) {
  const std::string pattern = text_arg(args, "pattern", "");
  // Trimming serves this test alone; a pattern with outer blanks reaches ast-grep unchanged.
  if (core::trim(pattern).empty()) return error("нужен pattern");
  const std::string path = text_arg(args, "path", ".");
  if (auto refused = sandbox_refusal(args, path)) return *refused;
  return run_ast_grep(pattern, path, text_arg(args, "lang", ""));
}

json local_tool_install(const json& args, const LocalJobServices& s) {
  // A null value that outlives the call, for the reference below to bind to when the job has no
  // files. It is const, so concurrent jobs can share it.
  static const json none;
  // The contains test must come first: args is const, and operator[] on a const json object has
  // undefined behaviour for a missing key. Both branches are const lvalues, so the list is not
  // copied.
  const json& files = args.is_object() && args.contains("files") ? args["files"] : none;
  // A missing or blank plugin arrives as "", which makes this an ordinary install without a plugin
  // id in the definitions.
  return install_local_tools(files, s.local_tools_dir(), std::string(core::trim(text_arg(args, "plugin", ""))));
}

json local_tool_remove(const json& args, const LocalJobServices& s) {
  static const json none;
  const json& names = args.is_object() && args.contains("names") ? args["names"] : none;
  return remove_local_tools(names, s.local_tools_dir(), std::string(core::trim(text_arg(args, "plugin", ""))));
}

}  // namespace

// Built once on first use, which the language makes thread-safe, and const afterwards, so
// concurrent jobs share it. The designated initializers must keep the order of the members in
// LocalJobServices. A member left out would still compile but be an empty std::function, which
// throws std::bad_function_call when its job arrives.
const LocalJobServices& default_local_job_services() {
  static const LocalJobServices services{
      .run_process = [](const RunRequest& r) { return run_process(r); },
      .run_python_job = [](const PythonJob& j) { return run_python_job(j); },
      .local_fs = [](const json& a) { return local_fs(a); },
      .summarize_project = [](const std::string& root) { return summarize_project(root); },
      .check_project = [](const std::string& root) { return check_project(root); },
      .query_local_symbols = [](std::string_view root, std::string_view query,
                                std::size_t limit) { return query_local_symbols(root, query, limit); },
      .kill_all_children = [] { return mcp::kill_all_children(); },
      .get_mcp_catalog = [] { return mcp::get_mcp_catalog(); },
      .mcp_call_tool = [](const std::string& server, const std::string& tool,
                          const json& arguments) { return mcp::mcp_call_tool(server, tool, arguments); },
      .add_mcp_http_server = [](const mcp::ServerCfg& cfg) { return mcp::add_mcp_http_server(cfg); },
      .add_mcp_stdio_server =
          [](const std::string& name, const std::string& command, const std::vector<std::string>& a,
             const std::map<std::string, std::string>& env,
             bool enabled) { return mcp::add_mcp_stdio_server(name, command, a, env, enabled); },
      .add_plugin_mcp_server = [](const std::string& plugin,
                                  const mcp::ServerCfg& cfg) { return mcp::add_plugin_mcp_server(plugin, cfg); },
      .remove_plugin_mcp_servers = [](const std::string& plugin, const std::vector<std::string>& names) {
        return mcp::remove_plugin_mcp_servers(plugin, names);
      },
      .close_mcp_server = [](const std::string& name) { mcp::close_pooled_session(name); },
      .invalidate_mcp_catalog = [] { mcp::invalidate_mcp_catalog(); },
      .capture_screenshot = [](const json& a) { return codetools::capture_screenshot(a); },
      .run_lsp_request =
          [](const std::string& op, const std::string& path, std::uint64_t line, std::uint64_t col,
             const std::string& root,
             const std::string& new_name) { return codetools::run_lsp_request(op, path, line, col, root, new_name); },
      .local_semantic_search =
          [](const std::string& folder, const std::string& query, const std::string& prefix, std::uint64_t limit,
             const std::string& url, const std::string& model, const std::string& key) {
            return codetools::local_semantic_search(folder, query, prefix, limit, url, model, key);
          },
      .local_tools_dir = [] { return ui_server::local_tools_dir(); },
  };
  return services;
}

// Names are compared exactly, case included. A new job needs its own line before the final error,
// and any path it takes must pass sandbox_refusal before the worker runs, as in the helpers above.
json dispatch_local_job(std::string_view name, const json& args, const LocalJobServices& s) {
  if (name == "local_exec") return local_exec(args, s);
  if (name == "local_tool") return local_tool(args);
  if (name == "local_fs") return s.local_fs(args);
  // Reads no arguments, so it cannot be narrowed to one job. It answers ok even when the count of
  // killed children is 0.
  if (name == "local_cancel") return {{"killed", s.kill_all_children()}, {"ok", true}};
  if (name == "local_mcp_catalog") return s.get_mcp_catalog();
  if (name == "local_mcp_call") {
    // A call without arguments sends an empty object, not null; a member that is present goes on
    // as it is, whatever its type.
    const json arguments = args.is_object() && args.contains("arguments") ? args["arguments"] : json::object();
    return s.mcp_call_tool(text_arg(args, "server", ""), text_arg(args, "tool", ""), arguments);
  }
  if (name == "local_mcp_add") return local_mcp_add(args, s);
  if (name == "local_mcp_remove") return local_mcp_remove(args, s);
  if (name == "local_symbols") return local_symbols(args, s);
  if (name == "local_semantic") return local_semantic(args, s);
  if (name == "local_lsp") return local_lsp(args, s);
  if (name == "take_screenshot" || name == "screenshot_context") {
    // A chosen output file is one more path the model names: confined like the others.
    if (const std::string path = text_arg(args, "path", ""); !core::trim_unicode(path).empty())
      if (auto refused = sandbox_refusal(args, path)) return *refused;
    // The worker gets the whole argument object and reads its options from there, the path checked
    // above included.
    return s.capture_screenshot(args);
  }
  if (name == "local_project_info") return project_job(args, s.summarize_project);
  if (name == "local_check_project") return project_job(args, s.check_project);
  if (name == "local_ast_grep") return local_ast_grep(args);
  if (name == "local_tool_install") return local_tool_install(args, s);
  if (name == "local_tool_remove") return local_tool_remove(args, s);
  // An unknown name is an ordinary answer, not an exception, so the caller handles it like any
  // failed job.
  return error("unknown local tool " + std::string(name));
}

// The public entry: binds the real workers, while a caller with its own table uses the overload
// above.
json dispatch_local_job(std::string_view name, const json& args) {
  return dispatch_local_job(name, args, default_local_job_services());
}

}  // namespace qyx::client::bridge
