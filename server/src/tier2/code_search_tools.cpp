/*
 * Sends ripgrep lines and symbol queries to the client and shapes the answers into JSON.
 * code_search_tool picks the branch by the call's name, and an empty optional from a client job is
 * passed up as a stopped reply at each step. Words from the call enter a shell line through
 * glob_middle, rg_pattern_word or folder_word, so a new line must use them too. The two functions
 * that count and group work on an answer already fetched and keep nothing between calls.
 */
#include "tier2/code_search_tools.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/core/json_value.hpp"
#include "common/core/unicode.hpp"
#include "packs/pack_shared.hpp"
#include "tier2/command_words.hpp"
#include "tools/client_jobs.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

// A plain word stands as it is between the quoted stars; anything else is quoted itself, so
// the glob stays one word and no character of the query reaches the shell unquoted.
std::string glob_middle(const std::string& query) {
  // all_of is true for an empty range, so the empty query needs its own test to be sent to
  // shell_quote.
  const bool plain = !query.empty() && std::all_of(query.begin(), query.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/';
  });
  return plain ? query : tools::shell_quote(query);
}

tools::ArmReply locate(const T2Call& call, const std::string& base) {
  const std::string query = tools::arg_str(call.args, "query");
  // For the query foo.cpp the shell joins '*'foo.cpp'*' into the one word *foo.cpp*. The stars are
  // quoted so that rg expands them and not the shell.
  const std::string line = "rg --files -g '*'" + glob_middle(query) + "'*' " + folder_word(base);
  auto files = tools::run_command_on_client(call.ctx, call.ctx.project_path, line, 30000, call.stop, call.name);
  if (!files) return tools::ArmReply::stopped();
  // Asked even when the rg job answered with an error: member_or_null then gives a null "files",
  // and the symbols can still be useful.
  auto symbols = tools::client_job_value("local_symbols", json{{"limit", 50}, {"path", base}, {"query", query}},
                                         call.ctx, call.stop, call.name);
  if (!symbols) return tools::ArmReply::stopped();
  return tools::ArmReply::done(json{{"files", member_or_null(*files, "stdout")}, {"symbols", member_or_null(*symbols, "symbols")}});
}

// rg over the base folder for one text, run in the project folder.
std::optional<json> rg_text(const T2Call& call, const std::string& base, const char* key) {
  // -S matches in any case while the pattern has no capital letter. The pattern is a regular
  // expression for rg, so a dot in a route matches any character.
  const std::string line = "rg -n -S " + rg_pattern_word(tools::arg_str(call.args, key)) + " " + folder_word(base);
  return tools::run_command_on_client(call.ctx, call.ctx.project_path, line, 60000, call.stop, call.name);
}

// Searches the whole project folder, where locate keeps to `base`. A name counts as shared only by
// the entries of this one answer, which is asked for with a limit of 200.
tools::ArmReply shared_symbols(const T2Call& call) {
  auto answer = tools::client_job_value(
      "local_symbols",
      json{{"limit", 200}, {"path", call.ctx.project_path}, {"query", tools::arg_str(call.args, "name")}}, call.ctx,
      call.stop, call.name);
  if (!answer) return tools::ArmReply::stopped();
  return tools::ArmReply::done(json{{"shared", shared_symbol_names(*answer)}});
}

}  // namespace

json count_refs_by_extension(std::string_view rg_output) {
  std::map<std::string, std::uint64_t> counts;
  for (std::string_view line : packs::split_lines(rg_output)) {
    // Without a ":" find gives npos and the whole line is taken as the file name.
    const std::string_view file = line.substr(0, line.find(':'));
    // Lower-casing comes after the extension is taken, so a.CPP and b.cpp add to the same count.
    ++counts[core::unicode_lower(packs::extension_key(file))];
  }
  json out = json::object();
  for (auto& [ext, n] : counts) out[ext] = n;
  return out;
}

json shared_symbol_names(const json& symbols_answer) {
  json shared = json::array();
  const json* symbols = json_get(symbols_answer, "symbols");
  if (!symbols || !symbols->is_array()) return shared;
  std::map<std::string, std::vector<std::string>> by_name;
  // Files are not made unique: two definitions of one name in x.cpp make it shared, with x.cpp
  // listed twice.
  for (const json& s : *symbols) by_name[core::string_member(s, "name")].push_back(core::string_member(s, "file"));
  for (auto& [name, files] : by_name)
    if (files.size() > 1) shared.push_back(json{{"files", std::move(files)}, {"name", name}});
  return shared;
}

tools::ArmReply code_search_tool(const T2Call& call, const std::string& base) {
  const std::string_view name = call.name;
  if (name == "locate") return locate(call, base);
  if (name == "shared_symbols") return shared_symbols(call);
  // Unknown names leave here, before rg_text would start a job on the client.
  if (name != "api_trace" && name != "cross_language_refs") return tools::ArmReply::not_mine();
  auto answer = rg_text(call, base, name == "api_trace" ? "route" : "name");
  if (!answer) return tools::ArmReply::stopped();
  // api_trace hands over the client's answer as it came, errors included; the other name goes on
  // to the counts, where an answer without text stdout is counted as "".
  if (name == "api_trace") return tools::ArmReply::done(std::move(*answer));
  return tools::ArmReply::done(
      json{{"by_ext", count_refs_by_extension(stdout_of(*answer))}, {"raw", member_or_null(*answer, "stdout")}});
}

}  // namespace qyx::tier2
