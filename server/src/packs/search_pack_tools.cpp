// Saved searches in the data folder's saved_searches.json, the Sourcegraph and zoekt queries,
// and the Sourcegraph indexer run on the user's machine.
#include <mutex>

#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "packs/pack_client.hpp"
#include "packs/sourcegraph_ops.hpp"
#include "search/sourcegraph_tools.hpp"
#include "tools/client_jobs.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/tool_args.hpp"
#include "workflow/data_files.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;
using tools::arg_count;
using tools::arg_str;

constexpr const char* kSavedSearches = "saved_searches.json";
// One hour in milliseconds, the time limit for an indexer run.
constexpr std::uint64_t kIndexMs = 3600000;

// Guards `installed`, which is read and replaced only under this lock.
std::mutex ops_mu;
// Holds the operations exactly as installed, gaps included; sourcegraph_ops fills the gaps in a
// copy at each read.
SourcegraphOps installed;

// Fills each missing operation on its own, so a caller can replace one and keep the built-in
// search functions for the rest. `ops` is a copy, and the stored set stays as it was.
SourcegraphOps with_defaults(SourcegraphOps ops) {
  if (!ops.graphql_search)
    ops.graphql_search = [](const std::string& query) -> SearchReply { return search::sourcegraph_search(json{{"query", query}}); };
  if (!ops.refs)
    ops.refs = [](const SourcegraphRefsArgs& a) -> SearchReply {
      return search::sourcegraph_refs(json{{"col", a.col}, {"commit", a.commit}, {"line", a.line}, {"path", a.path},
                                           {"repo", a.repo}, {"symbol", a.symbol}});
    };
  if (!ops.status) ops.status = [] { return search::sourcegraph_status(); };
  if (!ops.company_search)
    ops.company_search = [](const CompanySearchArgs& a) -> SearchReply {
      return search::search_company(json{{"language", a.language}, {"max_results", a.max_results}, {"query", a.query},
                                         {"repo", a.repo}, {"symbol", a.symbol}});
    };
  return ops;
}

// Saves a search under its name, replacing an earlier one of the same name. "path", "file" and
// "lang" are stored only when given, so a reader must expect them to be absent.
PackResult search_save(const PackCall& c) {
  json entry{{"query", arg_str(c.args, "query")}, {"ts", core::now_rfc3339()}};
  for (const char* key : {"path", "file", "lang"})
    if (std::string v = arg_str(c.args, key); !v.empty()) entry[key] = std::move(v);
  const std::string name = arg_str(c.args, "name");
  // The callback moves `entry` out, so it must run at most once per call; a second run would store
  // an emptied value.
  auto saved = workflow::update_data_object(kSavedSearches, [&](json& all) { all[name] = std::move(entry); });
  if (!saved) return agent::ToolResult(json{{"error", saved.error()}, {"ok", false}});
  return agent::ToolResult(json{{"ok", true}});
}

PackResult search_list(const PackCall&) {
  json all = workflow::load_data_json(kSavedSearches);
  // Anything but an object in the loaded data is answered as an empty object, so the reply is an
  // object either way.
  return agent::ToolResult(all.is_object() ? std::move(all) : json::object());
}

PackResult sourcegraph_search(const PackCall& c) { return sourcegraph_ops().graphql_search(arg_str(c.args, "query")); }

PackResult sourcegraph_refs(const PackCall& c) {
  // Line and column default to 1 when the call doesn't give them.
  SourcegraphRefsArgs a{arg_str(c.args, "repo"), arg_str(c.args, "path"), arg_str(c.args, "commit"),
                        arg_str(c.args, "symbol"), arg_count(c.args, "line", 1), arg_count(c.args, "col", 1)};
  return sourcegraph_ops().refs(a);
}

PackResult sourcegraph_status(const PackCall&) { return agent::ToolResult(sourcegraph_ops().status()); }

PackResult search_company(const PackCall& c) {
  CompanySearchArgs a{arg_str(c.args, "query"), arg_str(c.args, "language"), arg_str(c.args, "repo"),
                      arg_str(c.args, "symbol"), arg_count(c.args, "max_results", 50)};
  return sourcegraph_ops().company_search(a);
}

// One setting of the indexer: its variable, else the key of sourcegraph_index.json in the data
// folder; "" when neither is set.
std::string index_setting(const char* env, const char* key, const json& file) {
  // A variable holding only blanks counts as unset and lets the file's value through.
  if (auto v = core::env_get(env); v && !core::trim(*v).empty()) return std::string(core::trim(*v));
  if (file.is_object())
    if (auto it = file.find(key); it != file.end() && it->is_string()) return std::string(core::trim(it->get_ref<const std::string&>()));
  return {};
}

// Needs the interpreter, the script and the folder. They are checked in that order, and the first
// empty one ends the call with an error naming its variable and key, before any job goes to the
// client.
PackResult sourcegraph_index(const PackCall& c) {
  const json file = workflow::load_data_json("sourcegraph_index.json");
  const std::string python = index_setting("QYX_SG_INDEX_PYTHON", "python", file);
  const std::string script = index_setting("QYX_SG_INDEX_SCRIPT", "script", file);
  const std::string dir = index_setting("QYX_SG_INDEX_DIR", "dir", file);
  for (const auto& [value, what] : {std::pair{&python, "QYX_SG_INDEX_PYTHON (python)"},
                                    std::pair{&script, "QYX_SG_INDEX_SCRIPT (script)"},
                                    std::pair{&dir, "QYX_SG_INDEX_DIR (dir)"}})
    if (value->empty())
      return agent::ToolResult(
          json{{"error", std::string("sourcegraph_index: не задан ") + what + " — переменная или sourcegraph_index.json"}});
  // The two assignments in front apply to this command alone and make Python read and write UTF-8.
  // Quoting keeps a path with blanks as one word.
  std::string line = "PYTHONIOENCODING=utf-8 PYTHONUTF8=1 " + tools::shell_quote(python) + " " + tools::shell_quote(script);
  const std::string args = arg_str(c.args, "args");
  // Splits the argument text at whitespace and quotes each word, so the shell expands nothing in
  // it. Quotes in the text don't group words: --q "a b" becomes the three words --q, "a and b".
  for (std::string_view rest = args; !rest.empty();) {
    const auto start = rest.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t\r\n\f\v");
    line += " " + tools::shell_quote(rest.substr(0, end));
    // The rest still starts with the separator, which the next round skips; trailing blanks end
    // the loop at the npos test.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Runs in the configured folder, not in the project as run_line does.
  return as_result(tools::run_command_on_client(c.ctx, dir, line, kIndexMs, c.stop, c.name));
}

constexpr PackTool kRows[] = {
    {"search_save", search_save},
    {"search_list", search_list},
    {"sourcegraph_search", sourcegraph_search},
    {"sourcegraph_refs", sourcegraph_refs},
    {"sourcegraph_status", sourcegraph_status},
    {"sourcegraph_index", sourcegraph_index},
    {"search_company", search_company},
};

}  // namespace

std::span<const PackTool> search_pack_tools() { return kRows; }

// Returns a copy made under the lock. Handlers call the operations after the lock is released, so
// a slow search holds up neither other calls nor an install.
SourcegraphOps sourcegraph_ops() {
  std::lock_guard lk(ops_mu);
  return with_defaults(installed);
}

// Hands back the previous set as it was stored, without defaults, so installing it again restores
// the earlier state exactly.
SourcegraphOps install_sourcegraph_ops(SourcegraphOps ops) {
  std::lock_guard lk(ops_mu);
  return std::exchange(installed, std::move(ops));
}

}  // namespace qyx::packs
