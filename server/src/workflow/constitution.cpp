/*
 * Finds and reads one Markdown file of a project, bounded in length.
 */
#include "workflow/constitution.hpp"

#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/platform/project_files.hpp"

namespace qyx::workflow {

std::filesystem::path constitution_path(std::string_view project) {
  return std::filesystem::path(std::string(project)) / ".qyx" / "spec" / "constitution.md";
}

std::optional<std::string> read_constitution(std::string_view project) {
  // A blank project would give a path relative to the process's working folder, so it is refused
  // before any read.
  if (core::trim_unicode(project).empty()) return std::nullopt;
  auto text = platform::read_project_file(std::string(project), constitution_path(project));
  if (!text || core::trim_unicode(*text).empty()) return std::nullopt;
  return std::string(core::utf8_prefix(*text, kConstitutionReadChars));
}

}  // namespace qyx::workflow
