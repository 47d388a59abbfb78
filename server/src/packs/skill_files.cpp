/*
 * Reads and writes SKILL.md files by scope and name, and groups the catalogue into a tree. Reading
 * and writing share their first steps: the name is validated and lowered, then skill_scope_folder
 * picks the folder. Project paths also pass through the platform helpers, which take the project
 * folder as their bound, and the path they return is the one used. A save stores the text from
 * build_skill_md and reads the entry back through the catalogue code.
 */
#include "packs/skill_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/core/fs.hpp"
#include "common/core/os_error.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "common/platform/project_files.hpp"
#include "packs/skill_catalog.hpp"
#include "packs/skill_dirs.hpp"
#include "packs/skill_format.hpp"

namespace qyx::packs {

namespace fs = std::filesystem;
using agent::SkillScope;
using nlohmann::json;

std::expected<fs::path, std::string> skill_scope_folder(SkillScope scope, std::string_view project) {
  switch (scope) {
    case SkillScope::System: return skills_root() / "system";
    case SkillScope::User: return skills_root() / "user";
    case SkillScope::Project:
      if (project.empty()) return std::unexpected(std::string("нужен project"));
      // Makes the folder when it is missing, so even a read in project scope can create
      // .qyx/skills.
      return project_skills_dir(project);
  }
  return std::unexpected(std::string("bad scope"));
}

namespace {

json list_json(const std::vector<std::string>& v) { return v.empty() ? json::array() : json(v); }

}  // namespace

std::optional<SkillScope> parse_skill_scope(std::string_view word) {
  const std::string w = core::unicode_lower(core::trim_unicode(word));
  if (w == "system" || w == "системный") return SkillScope::System;
  if (w == "user" || w == "global" || w == "пользовательский") return SkillScope::User;
  if (w == "project" || w == "проект") return SkillScope::Project;
  return std::nullopt;
}

std::expected<fs::path, std::string> project_skills_dir(std::string_view project) {
  std::error_code ec;
  if (!fs::is_directory(fs::path(project), ec)) return std::unexpected(std::string("project path не существует"));
  const fs::path dir = fs::path(project) / ".qyx" / "skills";
  if (!platform::ensure_project_dir(fs::path(project), dir)) return std::unexpected(std::string("bad path: .qyx/skills"));
  return dir;
}

std::expected<std::string, std::string> read_skill_md(SkillScope scope, std::string_view name, std::string_view project) {
  auto valid = validate_skill_name(name);
  if (!valid) return std::unexpected(valid.error());
  auto folder = skill_scope_folder(scope, project);
  if (!folder) return std::unexpected(folder.error());
  // A validated name holds only letters, digits, - and _, so it is a single path component and
  // cannot be "..".
  fs::path file = *folder / *valid / "SKILL.md";
  if (scope == SkillScope::Project) {
    auto real = platform::project_file_path(fs::path(project), file);
    // A path the helper turns down is reported like a missing file.
    if (!real) return std::unexpected("SKILL.md: " + core::os_error_text(ENOENT));
    file = std::move(*real);
  }
  // Opened only to get an errno for the message; read_file does the reading. In project scope the
  // path comes from the helper, and O_NOFOLLOW refuses it if its last component is a link.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | (scope == SkillScope::Project ? O_NOFOLLOW : 0));
  if (fd < 0) return std::unexpected("SKILL.md: " + core::os_error_text(errno));
  ::close(fd);
  auto text = core::read_file(file);
  // A folder can be opened with O_RDONLY, so a SKILL.md that is a folder passes the open and fails
  // only here, hence EISDIR.
  if (!text) return std::unexpected("SKILL.md: " + core::os_error_text(EISDIR));
  if (!core::is_valid_utf8(*text)) return std::unexpected(std::string("SKILL.md: stream did not contain valid UTF-8"));
  return std::move(*text);
}

std::string build_skill_md(std::string_view name, std::string_view content) {
  std::string_view t = content;
  while (!t.empty() && core::unicode_space_len(t, 0) > 0) t.remove_prefix(core::unicode_space_len(t, 0));
  // The search starts past the opening dashes and stops at the newline before the closing ones.
  // That newline stays with the tail, so head is the opening line and the fields.
  const std::size_t close = t.starts_with("---") ? t.find("\n---", 3) : std::string_view::npos;
  const std::string name_line = "name: " + std::string(name);
  if (close != std::string_view::npos) {
    std::vector<std::string> lines;
    std::string_view head = t.substr(0, close);
    // The <= keeps an empty last line. For "---\nshort: x" (12 bytes) the lines start at 0 and 4,
    // then pos becomes 13 and the loop ends.
    for (std::size_t pos = 0; pos <= head.size();) {
      std::size_t nl = head.find('\n', pos);
      if (nl == std::string_view::npos) nl = head.size();
      std::string_view line = head.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.emplace_back(line);
      pos = nl + 1;
    }
    bool replaced = false;
    for (auto& line : lines) {
      std::string_view rest = line;
      while (!rest.empty() && core::unicode_space_len(rest, 0) > 0) rest.remove_prefix(core::unicode_space_len(rest, 0));
      // Indented lines count too, and the loop goes on after a hit, so repeated name lines all get
      // the new name.
      if (rest.starts_with("name:")) {
        line = name_line;
        replaced = true;
      }
    }
    // The opening dashes always give a first line, so begin() + 1 is valid.
    if (!replaced) lines.insert(lines.begin() + 1, name_line);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      out += lines[i];
    }
    // The tail is appended unchanged: CRLF endings survive there, though the head has lost its
    // own.
    out += t.substr(close);
    return out;
  }
  // Reached when there is no closed front matter. The whole content becomes the body, and its
  // first line also serves as the description.
  std::string_view first = content.substr(0, content.find('\n'));
  // The \r goes only when something follows it, that is, as half of a CRLF.
  if (!first.empty() && first.back() == '\r' && first.size() < content.size()) first.remove_suffix(1);
  const std::string description = content.empty() ? std::string("skill") : std::string(first);
  return "---\n" + name_line + "\ndescription: >\n  " + description + "\n---\n\n" + std::string(content);
}

std::expected<agent::SkillEntry, std::string> save_skill_md(SkillScope scope, std::string_view name,
                                                            std::string_view content, std::string_view project) {
  if (scope == SkillScope::System) return std::unexpected(std::string("system-скиллы read-only; скопируйте в user"));
  auto valid = validate_skill_name(name);
  if (!valid) return std::unexpected(valid.error());
  auto folder = skill_scope_folder(scope, project);
  if (!folder) return std::unexpected(folder.error());
  fs::path dir = *folder / *valid;
  if (scope == SkillScope::Project) {
    auto real = platform::ensure_project_dir(fs::path(project), dir);
    if (!real) return std::unexpected(std::string("bad path: .qyx/skills/") + *valid);
    dir = std::move(*real);
  } else if (auto r = core::ensure_dir(dir); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = core::write_atomic(dir / "SKILL.md", build_skill_md(*valid, content)); !r)
    return std::unexpected(r.error());
  const std::optional<std::string> p =
      scope == SkillScope::Project ? std::optional<std::string>(std::string(project)) : std::nullopt;
  // Read back from disk, so the caller gets the entry just as the catalogue parses it.
  auto entry = read_skill_entry(dir, scope, p);
  if (!entry) return std::unexpected(std::string("не удалось разобрать SKILL.md"));
  return std::move(*entry);
}

json skills_tree_json(std::string_view project) {
  const auto catalog = load_skill_catalog(project);
  static constexpr std::pair<std::string_view, std::string_view> kGroups[] = {
      {"project", "Проекты"}, {"cad", "CAD/BIM"}, {"office", "Документы"}, {"web", "Web"}, {"general", "Общие"}};
  json tree = json::array();
  for (const auto& [category, label] : kGroups) {
    json skills = json::array();
    for (const auto& s : catalog) {
      // Groups keep the order of kGroups, and skills the catalogue's name order. A category
      // outside these five matches no group, yet the total below still counts the skill.
      if (s.category != category) continue;
      skills.push_back(json{{"name", s.name},
                            {"short", s.short_},
                            {"scope", skill_scope_word(s.scope)},
                            {"project", s.project ? json(*s.project) : json(nullptr)},
                            {"tags", list_json(s.tags)},
                            {"related", list_json(s.related)},
                            {"priority", s.priority},
                            {"hash", s.hash}});
    }
    if (!skills.empty()) tree.push_back(json{{"category", category}, {"label", label}, {"skills", std::move(skills)}});
  }
  return json{{"ok", true},
              {"tree", std::move(tree)},
              {"total", catalog.size()},
              {"project", project.empty() ? json(nullptr) : json(std::string(project))}};
}

}  // namespace qyx::packs
