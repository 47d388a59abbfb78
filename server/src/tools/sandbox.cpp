/*
 * Decides by comparing text whether a job's paths lie under the project folder. sandbox_refusal
 * hands each path argument to path_inside_project, which joins relative ones to the root,
 * normalises both sides with `lexical` and compares the strings.
 */
#include "tools/sandbox.hpp"

#include <vector>

#include "common/core/strings.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {
namespace {

// Drive paths and leading backslashes count whatever platform the server runs on, since the paths
// belong to the client's machine.
bool is_absolute_text(std::string_view p) {
  return p.starts_with('/') || p.starts_with('\\') || (p.size() > 1 && p[1] == ':');
}

// "\" becomes "/", "." and ".." segments are resolved (".." never climbs above the root or a
// drive), repeated and trailing "/" dropped. The root itself comes back as "".
std::string lexical(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  std::string head;  // "C:" of a drive path
  std::string_view rest = s;
  if (rest.size() > 1 && rest[1] == ':') {
    head = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  // The views point into `s`, which must not change from here on. For `C:\a\.\b\..\c\` the parts
  // end as a and c, and the result is `C:/a/c`.
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = head;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

}  // namespace

bool path_inside_project(std::string_view path, std::string_view project) {
  if (!env_flag_is_one("QYX_SANDBOX")) return true;
  const std::string root = project_root(project);
  // Only a blank project lifts the check. One that is not blank but has an empty root is taken as
  // `/` below.
  if (root.empty() && core::trim(project).empty()) return true;
  const std::string full = is_absolute_text(path) ? std::string(path) : root + "/" + std::string(path);
  const std::string p = lexical(full), r = lexical(root.empty() ? "/" : root);
  if (r.empty() || (r.size() == 2 && r[1] == ':')) return p.starts_with(r);  // the whole root or drive
  // The separator test keeps `/work/app2` out of `/work/app`: the prefix matches, but the
  // character at index 9 is `2`.
  return p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
}

std::optional<std::string> sandbox_refusal(const nlohmann::json& job_args, std::string_view project) {
  for (const char* key : {"path", "cwd"}) {
    const auto v = arg_text(job_args, key);
    if (v && !path_inside_project(*v, project)) return "sandbox: путь вне проекта: " + *v;
  }
  return std::nullopt;
}

}  // namespace qyx::tools
