/*
 * Decides whether a path lies inside a project root by resolving both to absolute paths and
 * comparing them as text. Existing parts are resolved by the system, missing parts are appended by
 * hand, so a file yet to be created can be judged too.
 */
#include "bridge/fs_sandbox.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bridge/fs_common.hpp"

namespace qyx::client::bridge {
std::string resolved_path(std::string_view path) {
  std::filesystem::path p(path.empty() ? std::string(".") : std::string(path));
  if (p.is_relative()) p = std::filesystem::path(real_path(".").value_or(".")) / p;
  // Longest prefix that the system resolves; the components after it are missing.
  std::vector<std::string> rest;
  // Walks up until the system resolves a prefix, collecting the missing names last first. For
  // /p/new/../x with only /p existing, `rest` becomes x, "..", new; replayed in reverse onto /p it
  // gives /p/new, then /p, then /p/x.
  std::filesystem::path head = p;
  std::optional<std::string> base;
  while (true) {
    base = real_path(head.string());
    if (base) break;
    const auto parent = head.parent_path();
    if (parent == head || head.empty()) break;
    const std::string name = head.filename().string();
    if (!name.empty()) rest.push_back(name);
    head = parent;
  }
  std::filesystem::path out(base.value_or("/"));
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    if (*it == ".") continue;
    // At the root ".." stays at the root, as the system itself does.
    if (*it == "..") out = out.has_relative_path() ? out.parent_path() : out;
    else out /= *it;
  }
  return out.lexically_normal().string();
}

bool path_within(std::string_view path, std::string_view root) {
  struct stat st {};
  const std::string root_text = root.empty() ? std::string(".") : std::string(root);
  if (::stat(root_text.c_str(), &st) != 0) return false;
  std::string r = resolved_path(root_text);
  const std::string p = resolved_path(path);
  if (r == "/") return true;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // The slash test keeps a sibling out: /p/app2 starts with /p/app but is not inside it.
  return p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
}

std::optional<std::string> sandbox_refusal(std::string_view path, std::string_view root) {
  if (path_within(path, root)) return std::nullopt;
  return "sandbox: путь вне проекта: " + std::string(path);
}

}  // namespace qyx::client::bridge
