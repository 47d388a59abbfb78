/*
 * Chooses a checker for the project and runs it on the client: a Cargo.toml selects the Rust
 * formatter, otherwise a folder walk on the server gathers Python files and one pyflakes line
 * names them all. The walk is recursive and fills one shared list, so its file limit holds for the
 * whole tree. When no Python file is found, the reply is made without running a command.
 */
#include "tier2/lint_tools.hpp"

#include <array>

#include "common/core/strings.hpp"
#include "tools/client_jobs.hpp"
#include "tools/file_git_tools.hpp"

namespace qyx::tier2 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::array<std::string_view, 18> kSkipped{
    ".git",  ".qyx",   ".venv",  "venv",     "dist",       "build",       "target",      "vendor",
    ".idea", "web_dist", "coverage", "dist_next", ".dart_tool", "__pycache__", ".mypy_cache", "node_modules",
    ".pytest_cache", "site-packages"};

// Names are compared exactly, so "build" is skipped while "Build" is walked.
bool skipped_folder(std::string_view name) {
  if (name.starts_with('.')) return true;
  for (auto s : kSkipped)
    if (s == name) return true;
  return false;
}

bool has_ext(std::string_view name, std::string_view ext) {
  const auto dot = name.rfind('.');
  // A dot at position 0 does not start an extension: ".py" is refused, while "a.PY" matches "py".
  return dot != std::string_view::npos && dot != 0 && core::iequals(name.substr(dot + 1), ext);
}

void walk(const fs::path& dir, const std::string& rel, std::size_t level, std::string_view ext,
          std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The list is shared by all levels, so once it is full each level returns in turn and the walk
    // ends.
    if (ec || out.size() >= kLintFiles) return;
    const std::string name = it->path().filename().string();
    std::error_code sec;
    // symlink_status looks at the entry itself, not at its target; that is what lets links be left
    // out, and with them folder loops.
    const fs::file_status st = it->symlink_status(sec);
    if (sec || fs::is_symlink(st)) continue;
    const std::string child = rel.empty() ? name : rel + "/" + name;
    if (fs::is_directory(st)) {
      // The root is level 0, so a folder at level 8 is still read but its subfolders are not.
      if (level + 1 <= kLintDepth && !skipped_folder(name)) walk(it->path(), child, level + 1, ext, out);
    } else if (fs::is_regular_file(st) && has_ext(name, ext)) {
      out.push_back(child);
    }
  }
}

tools::ArmReply format_and_lint(const T2Call& call) {
  const std::string& project = call.ctx.project_path;
  std::error_code ec;
  if (!project.empty() && fs::exists(fs::path(project) / "Cargo.toml", ec))
    return value_reply(tools::run_command_on_client(call.ctx, project, "cargo fmt --check", 120000, call.stop, call.name));
  const std::vector<std::string> files = project.empty() ? std::vector<std::string>() : collect_files_by_ext(project, "py");
  if (files.empty())
    return tools::ArmReply::done(json{{"files", 0}, {"ok", true}, {"output", "нет .py файлов"}, {"tool", "pyflakes"}});
  // The "--" ends the options, so a file name beginning with a dash stays a file name.
  std::string line = "python3 -m pyflakes --";
  for (const auto& f : files) line += " " + tools::shell_quote(f);
  auto answer = tools::run_command_on_client(call.ctx, project, line, 60000, call.stop, call.name);
  // A stopped run is told apart from a run that failed: the latter still gets a full reply, with
  // ok false and the answer under "result".
  if (!answer) return tools::ArmReply::stopped();
  return tools::ArmReply::done(
      json{{"files", files.size()}, {"ok", !has_error(*answer)}, {"result", std::move(*answer)}, {"tool", "pyflakes"}});
}

}  // namespace

std::vector<std::string> collect_files_by_ext(const fs::path& root, std::string_view ext) {
  std::vector<std::string> out;
  walk(root, "", 0, ext, out);
  return out;
}

std::optional<tools::ArmReply> lint_tools(const T2Call& call) {
  if (call.name == "format_and_lint") return format_and_lint(call);
  return std::nullopt;
}

}  // namespace qyx::tier2
