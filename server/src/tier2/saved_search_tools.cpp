/*
 * Turns a stored search into a ripgrep command line run on the client, and edits the two JSON
 * files that hold the searches and the symbol indexes. saved_search_tool picks the handler by
 * name; search_check loads the file, has saved_search_line compose the command and hands the
 * client's answer to value_reply. The two writers change their file inside an update_data_json
 * callback, and saved_or_failed turns a failed write into an error answer.
 */
#include "tier2/saved_search_tools.hpp"

#include <utility>

#include "common/core/json_value.hpp"
#include "common/core/unicode.hpp"
#include "tier2/command_words.hpp"
#include "tools/client_jobs.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/tool_args.hpp"
#include "workflow/data_files.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

constexpr const char* kSavedSearches = "saved_searches.json";
constexpr const char* kIndexes = "indexes.json";

// "/x" on this system, and the drive and share forms the saved files may carry from elsewhere.
bool absolute_path(std::string_view p) {
  if (p.starts_with('/')) return true;
  // The size test comes first so that the three characters can be read. `C:/x` passes, while `C:x`
  // has no separator after the colon and counts as relative.
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
      (p[2] == '\\' || p[2] == '/'))
    return true;
  return p.starts_with("\\\\") || p.starts_with("//");
}

// A null result means no language filter: an unknown language leaves the search unnarrowed instead
// of failing it.
const char* language_glob(std::string_view lang) {
  const std::string l = core::unicode_lower(lang);
  if (l == "py" || l == "python") return "*.py";
  if (l == "rs" || l == "rust") return "*.rs";
  if (l == "js" || l == "javascript") return "*.js";
  if (l == "ts" || l == "typescript") return "*.ts";
  if (l == "go") return "*.go";
  return nullptr;
}

// The answer of a save, with the failure told when the write did not happen.
json saved_or_failed(json answer, const std::expected<json, std::string>& saved) {
  if (!saved) {
    answer["ok"] = false;
    answer["error"] = saved.error();
  }
  return answer;
}

tools::ArmReply search_check(const T2Call& call, const std::string& base) {
  // `saved` points into `file`, which must stay alive until the line is built. An unknown name and
  // an entry without a query get the same answer.
  const json file = workflow::load_data_json(kSavedSearches);
  const json* saved = json_get(file, tools::arg_str(call.args, "name"));
  auto line = saved ? saved_search_line(*saved, base) : std::nullopt;
  if (!line) return tools::ArmReply::done(json{{"error", "нет такого поиска"}});
  return value_reply(tools::run_command_on_client(call.ctx, call.ctx.project_path, *line, 60000, call.stop, call.name));
}

tools::ArmReply search_delete(const T2Call& call) {
  const std::string name = tools::arg_str(call.args, "name");
  auto saved = workflow::update_data_json(kSavedSearches, [&](json& v) {
    // Erasing by key throws on JSON that is no object, hence the test. A name that isn't there is
    // no error.
    if (v.is_object()) v.erase(name);
  });
  return tools::ArmReply::done(saved_or_failed(json{{"ok", true}}, saved));
}

tools::ArmReply switch_symbol_index(const T2Call& call) {
  const std::string path = tools::arg_str(call.args, "path");
  auto saved = workflow::update_data_json(kIndexes, [&](json& v) {
    // Assigning by key throws on an array or a scalar, so such content is replaced; an object
    // keeps its other members.
    if (!v.is_object()) v = json::object();
    v["active"] = path;
  });
  return tools::ArmReply::done(saved_or_failed(json{{"active", path}}, saved));
}

}  // namespace

std::optional<std::string> saved_search_line(const json& saved, std::string_view base) {
  const std::string query = core::string_member(saved, "query");
  if (query.empty()) return std::nullopt;
  const std::string path = core::string_member(saved, "path");
  std::string folder(base);
  // A relative path hangs below the base with one separator between them: base `/srv/app/` and
  // path `src` give `/srv/app/src`.
  if (!path.empty())
    folder = absolute_path(path) ? path : std::string(base.substr(0, trim_end_chars(base, '/', '\\'))) + "/" + path;
  std::string line = "rg -n -S " + rg_pattern_word(query) + " " + folder_word(folder);
  if (const std::string glob = core::string_member(saved, "file"); !glob.empty()) line += " -g " + tools::shell_quote(glob);
  if (const char* glob = language_glob(core::string_member(saved, "lang"))) line += " -g " + tools::shell_quote(glob);
  return line;
}

tools::ArmReply saved_search_tool(const T2Call& call, const std::string& base) {
  const std::string_view name = call.name;
  if (name == "search_check") return search_check(call, base);
  if (name == "search_delete") return search_delete(call);
  if (name == "list_symbol_indexes") return tools::ArmReply::done(workflow::load_data_json(kIndexes));
  if (name == "switch_symbol_index") return switch_symbol_index(call);
  return tools::ArmReply::not_mine();
}

}  // namespace qyx::tier2
