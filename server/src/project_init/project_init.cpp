/*
 * Turns a folder path into a JSON record of what an initialisation would find and do there.
 * project_init_status trims the path, turns away anything that is not a directory, then runs
 * independent presence tests and derives the state, the action list and the display strings from
 * them. project_init_plan calls it and wraps the record for the user to confirm. Nothing is
 * cached, so two calls can differ when the folder changes in between. The file-system tests take
 * an error_code, so an unreadable entry gives an answer instead of an exception.
 */
#include "project_init/project_init.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/core/strings.hpp"

namespace qyx::project_init {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<const char*, 6> kHarnessFiles = {"AGENTS.md",         "docs/HARNESS.md", "docs/ARCHITECTURE.md",
                                                      "docs/TASKS.md",     "docs/DECISIONS.md", "docs/TESTING.md"};

struct StackMarker {
  const char* file;
  const char* label;
};
constexpr std::array<StackMarker, 7> kStackMarkers = {{{"Cargo.toml", "Rust"},
                                                       {"package.json", "Node/TS"},
                                                       {"pyproject.toml", "Python"},
                                                       {"requirements.txt", "Python"},
                                                       {"go.mod", "Go"},
                                                       {"pom.xml", "Java"},
                                                       {"CMakeLists.txt", "C++"}}};

constexpr std::size_t kTopLevelNames = 30;

// Follows links, so a dangling link named like a harness file is listed as missing, while
// entry_exists would count it as there.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// A link to a file passes, a directory of that name does not: a folder called AGENTS.md is no
// harness.
bool file_not_dir(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Up to 30 visible names in listing order, then sorted; unreadable entries are passed over.
std::vector<std::string> top_level_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // Hidden names use up none of the limit. The cut comes before the sort, so in a larger folder
  // the listing order decides which names are kept.
  for (; !ec && it != end && names.size() < kTopLevelNames; it.increment(ec)) {
    std::string name = core::utf8_lossy(it->path().filename().string());
    if (name.empty() || name.front() == '.') continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

json project_init_status(std::string_view path) {
  const fs::path root{std::string(core::trim_unicode(path))};
  std::error_code ec;
  if (root.empty() || !fs::is_directory(root, ec) || ec)
    return json{{"error", kProjectPathMissing}, {"needs_confirm", false}, {"state", "invalid"}};

  // Hidden entries count here, unlike in top_level_names: a folder holding just .git is not empty,
  // though its top_level reads as empty. A listing that fails leaves this false.
  bool empty = false;
  {
    std::error_code lec;
    fs::directory_iterator it(root, lec);
    empty = !lec && it == fs::directory_iterator();
  }
  const bool git_exists = entry_exists(root / ".git");
  const bool marker = file_not_dir(root / ".qyx" / "agent-init.json");
  const bool harness_exists = file_not_dir(root / "AGENTS.md");

  std::vector<std::string> missing;
  for (const char* f : kHarnessFiles)
    if (!present(root / f)) missing.emplace_back(f);

  std::vector<std::string> actions;
  if (!missing.empty()) actions.emplace_back("harness_md");
  if (!git_exists) actions.insert(actions.end(), {"git_init", "git_commit", "gitlab_project"});

  std::vector<std::string> labels;
  for (const auto& m : kStackMarkers)
    if (present(root / m.file)) labels.emplace_back(m.label);

  const auto names = top_level_names(root);
  const bool ready = harness_exists && marker;
  // The first match wins: with .git and AGENTS.md but no marker the state is "existing_git", and
  // confirmation is still needed.
  const char* state = ready ? "harness_ready" : empty ? "empty" : !git_exists ? "no_harness" : "existing_git";
  return json{{"needs_confirm", !ready},
              {"state", state},
              {"empty", empty},
              {"git_exists", git_exists},
              {"harness_exists", harness_exists},
              {"marker", marker},
              {"stack", labels.empty() ? std::string("уточнить по коду") : join(labels)},
              {"top_level", names.empty() ? std::string("пусто") : join(names)},
              {"missing_files", missing},
              {"actions", actions},
              {"note", git_exists ? "git уже существует — git/GitLab не трогаем"
                                  : "git будет создан; GitLab — при наличии токена"}};
}

json project_init_plan(std::string_view path) {
  json status = project_init_status(path);
  if (status["state"] == "invalid") return json{{"error", kProjectPathMissing}, {"ok", false}};
  // The outer needs_confirm is true even for a ready folder, whose nested status says false.
  return json{{"needs_confirm", true}, {"ok", true}, {"plan", std::move(status)}};
}

}  // namespace qyx::project_init
