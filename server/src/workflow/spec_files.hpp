// A project's spec workflow on disk: <project>/.qyx/spec holds one folder per spec (named by its
// slug) with the fixed workflow files, and the project's constitution.md. The names that may
// be used, the slug rule with its transliteration, the templates of a new spec, and reading
// and writing one file.
#pragma once
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qyx::workflow {

using SpecResult = std::expected<nlohmann::json, std::string>;

inline constexpr std::size_t kSpecWriteChars = 200000;
inline constexpr std::size_t kConstitutionWriteChars = 40000;
inline constexpr std::size_t kSlugMaxBytes = 80;
inline constexpr std::size_t kCreatedSlugChars = 64;

// The workflow files a spec folder may hold, in the order status listings name them.
inline constexpr std::array<std::string_view, 6> kSpecFileNames = {"spec.md",     "plan.md", "tasks.md",
                                                                   "converge.md", "bug.md",  "assessment.md"};

// The spec folder of an existing project folder, created with its parents when missing;
// "project path не существует" for a path that is empty, missing or not a folder.
std::expected<std::filesystem::path, std::string> spec_root(std::string_view project);

// Trimmed and lower-cased; 1..80 bytes of ASCII letters, digits, "-" and "_", else "bad spec
// slug".
std::expected<std::string, std::string> check_spec_slug(std::string_view slug);

// Trimmed; one of spec.md, plan.md, tasks.md, converge.md, bug.md, assessment.md (exact
// case), else "unknown spec file: <trimmed name>".
std::expected<std::string, std::string> check_spec_file_name(std::string_view name);

struct Checkboxes {
  std::uint64_t done = 0, total = 0;
  bool operator==(const Checkboxes&) const = default;
};
// "- [x]" and "- [X]" are done, "- [ ]" open; anywhere in the text, not overlapping.
Checkboxes count_checkboxes(std::string_view text);
// The acceptance criteria of a spec: the boxes under its headings that name them
// ("Acceptance criteria", "Критерии приёмки", any level and case, up to the next heading of the
// same or a higher level), so a requirements list is not counted as criteria; a spec with no
// such heading counts every box.
Checkboxes acceptance_checkboxes(std::string_view spec);
nlohmann::json checkboxes_json(Checkboxes c);

// The whole file as UTF-8 text, or "read: <reason>". Creates only the spec folder.
std::expected<std::string, std::string> read_spec_file(std::string_view project, std::string_view slug,
                                                       std::string_view file);
// {"content", "file", "slug"} with the slug and file as the caller received them.
SpecResult spec_file_json(const std::expected<std::string, std::string>& content, std::string_view slug,
                          std::string_view file);

// The first 200000 characters into the file, the slug's folder made when missing:
// {"chars", "file", "ok", "path", "slug"}.
SpecResult write_spec_file(std::string_view project, std::string_view slug, std::string_view file,
                           std::string_view content);

// The first 40000 characters into constitution.md: {"chars", "ok", "path"}.
SpecResult write_constitution(std::string_view project, std::string_view text);

// The slug of a title: lower-cased, Cyrillic transliterated, blanks "-", "." and "_" as "-",
// other characters dropped, dashes collapsed, at most 64 characters; "spec-<unix seconds>" when
// nothing is left.
std::string spec_slug(std::string_view title);

// A spec of kind "feature" (spec.md, and plan.md and tasks.md when missing), "bug" (bug.md)
// or "idea" (assessment.md) from the templates: {"dir", "file", "kind", "ok", "slug"}; "kind:
// feature|bug|idea" for another kind. When the main file exists and is not blank nothing is
// written and the answer carries `existing` true.
SpecResult spec_create(std::string_view project, std::string_view kind, std::string_view title,
                       std::string_view description);

// Reads a file as UTF-8 text; the failure is the system's reason (or "invalid UTF-8").
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);
// The same for a file of `project`, never through a link out of it (platform::read_project_file):
// such a file is "not found".
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& project,
                                                       const std::filesystem::path& path);
// The file's text, or the empty text when it cannot be read.
std::string read_or_empty(const std::filesystem::path& project, const std::filesystem::path& path);
// Replaces a file of the user's project whole (readable like the files beside it); a path that
// leads out of the project through a link is refused ("bad path").
std::expected<void, std::string> write_project_file(const std::filesystem::path& project,
                                                    const std::filesystem::path& path, std::string_view text);

}  // namespace qyx::workflow
