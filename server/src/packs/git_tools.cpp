// Read-only git queries in the project folder. A revision the model gives never starts with
// "-" (git would read it as an option, and `--output=` writes files); paths follow "--" and
// revisions "--end-of-options"; the values of -S and --grep= stay attached to their flag.
#include "packs/pack_client.hpp"
#include "tools/tool_args.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;
using tools::arg_count;
using tools::arg_str;

constexpr std::uint64_t kGitMs = 60000;

// The refusal for the first of `keys` whose value starts with "-".
std::optional<json> option_like(const PackCall& c, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (const std::string v = arg_str(c.args, key); v.starts_with('-'))
      return json{{"error", std::string(c.name) + ": '" + key + "' не может начинаться с '-': " + v}};
  return std::nullopt;
}

PackResult run_git(const PackCall& c, std::vector<std::string> words, bool path_suffix) {
  if (path_suffix)
    if (const std::string path = arg_str(c.args, "path"); !path.empty()) words.insert(words.end(), {"--", path});
  return as_result(run_line(c, shell_line(words), kGitMs));
}

PackResult git_show(const PackCall& c) {
  if (auto refusal = option_like(c, {"rev"})) return agent::ToolResult(std::move(*refusal));
  return run_git(c, {"git", "show", "--stat", "--end-of-options", arg_str(c.args, "rev")}, true);
}

PackResult git_blame(const PackCall& c) {
  const std::uint64_t line = arg_count(c.args, "line", 1), count = arg_count(c.args, "count", 30);
  const std::string range = std::to_string(line) + "," + std::to_string(line + count);
  return run_git(c, {"git", "blame", "-L", range, "--", arg_str(c.args, "path")}, false);
}

PackResult git_file_history(const PackCall& c) {
  const std::string limit = std::to_string(arg_count(c.args, "limit", 20));
  return run_git(c, {"git", "log", "--follow", "--oneline", "-n", limit, "--", arg_str(c.args, "path")}, false);
}

PackResult git_log_search(const PackCall& c) {
  const std::string limit = std::to_string(arg_count(c.args, "limit", 20));
  return run_git(c, {"git", "log", "--oneline", "-n", limit, "--grep=" + arg_str(c.args, "query")}, false);
}

PackResult git_pickaxe(const PackCall& c) {
  const std::string limit = std::to_string(arg_count(c.args, "limit", 20));
  return run_git(c, {"git", "log", "--oneline", "-n", limit, "-S" + arg_str(c.args, "query")}, true);
}

PackResult git_diff_range(const PackCall& c) {
  if (auto refusal = option_like(c, {"from", "to"})) return agent::ToolResult(std::move(*refusal));
  const std::string range = arg_str(c.args, "from") + ".." + arg_str(c.args, "to");
  return run_git(c, {"git", "diff", "--end-of-options", range}, true);
}

constexpr PackTool kRows[] = {
    {"git_show", git_show},         {"git_blame", git_blame},     {"git_file_history", git_file_history},
    {"git_log_search", git_log_search}, {"git_pickaxe", git_pickaxe}, {"git_diff_range", git_diff_range},
};

}  // namespace

std::span<const PackTool> git_pack_tools() { return kRows; }

}  // namespace qyx::packs
