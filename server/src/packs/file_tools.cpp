// Listing, inspecting and searching the project's files: file jobs with the raw `path`, and
// ripgrep with the query always behind -e and the root behind "--", so no text of the model
// becomes an option of rg.
#include "common/core/json_value.hpp"
#include "packs/pack_client.hpp"
#include "search/code_search.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;
using tools::arg_str;

constexpr std::uint64_t kRgMs = 60000;

PackResult list_directory(const PackCall& c) {
  return as_result(local_fs(c, {{"action", "list"}, {"path", arg_str(c.args, "path")}}));
}

PackResult file_info(const PackCall& c) {
  return as_result(local_fs(c, {{"action", "stat"}, {"path", arg_str(c.args, "path")}}));
}

PackResult search_files(const PackCall& c) {
  return as_result(
      local_fs(c, {{"action", "glob"}, {"path", arg_str(c.args, "path")}, {"pattern", arg_str(c.args, "pattern")}}));
}

PackResult grep_files(const PackCall& c) {
  const bool has_glob = c.args.contains("glob") && c.args["glob"].is_string();
  return as_result(local_fs(c, {{"action", "grep"},
                                {"glob", has_glob ? arg_str(c.args, "glob") : std::string("**/*")},
                                {"path", arg_str(c.args, "path")},
                                {"pattern", arg_str(c.args, "pattern")}}));
}

PackResult rg_search(const PackCall& c) {
  std::vector<std::string> words = {"rg", "-n", "--no-heading", "-S"};
  // A glob after "--" would be a path to search.
  if (const std::string glob = arg_str(c.args, "glob"); !glob.empty()) words.insert(words.end(), {"-g", glob});
  words.insert(words.end(), {"-e", arg_str(c.args, "query"), "--", c.resolved});
  return as_result(run_line(c, shell_line(words), kRgMs));
}

PackResult rg_files(const PackCall& c) {
  return as_result(run_line(c, shell_line({"rg", "-l", "-S", "-e", arg_str(c.args, "query"), "--", c.resolved}), kRgMs));
}

PackResult rg_count(const PackCall& c) {
  return as_result(run_line(c, shell_line({"rg", "-c", "-S", "-e", arg_str(c.args, "query"), "--", c.resolved}), kRgMs));
}

PackResult rg_file_types(const PackCall& c) {
  auto answer = run_line(c, shell_line({"rg", "--files", "--", c.resolved}), kRgMs);
  if (!answer) return std::nullopt;
  json by_ext = json::object();
  for (const auto& [ext, n] : count_files_by_extension(core::string_member(*answer, "stdout"))) by_ext[ext] = n;
  return agent::ToolResult(json{{"by_ext", std::move(by_ext)}});
}

PackResult code_search(const PackCall& c) {
  // Each job passes the executor's sandbox check; a refusal or a hub failure is the search's
  // error, as with every other client tool.
  const search::JobSender send = [&c](std::string_view job, const json& args) -> search::JobAnswer {
    auto r = tools::send_client_job(job, args, c.ctx, c.stop, c.name);
    if (!r) return std::unexpected(std::string());  // stopped: answered below
    return std::move(*r);
  };
  json result = search::code_search(send, c.args, c.project());
  if (c.stop.stop_requested()) return std::nullopt;
  return agent::ToolResult(std::move(result));
}

constexpr PackTool kRows[] = {
    {"list_directory", list_directory}, {"file_info", file_info}, {"search_files", search_files},
    {"grep_files", grep_files},         {"rg_search", rg_search}, {"rg_files", rg_files},
    {"rg_count", rg_count},             {"rg_file_types", rg_file_types}, {"code_search", code_search},
};

}  // namespace

std::span<const PackTool> file_pack_tools() { return kRows; }

}  // namespace qyx::packs
