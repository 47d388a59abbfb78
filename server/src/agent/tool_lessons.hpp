// A project's saved lessons (the data folder's lessons/<hash>.json) and the choice of the
// lessons whose rules are put in front of a tool result.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::agent {

struct Lesson {
  std::string id;
  std::string tool;     // empty: any tool
  std::string pattern;  // a regular expression over the call's arguments text, or blank
  std::string rule;     // the text shown to the model
  std::uint64_t hits = 0;
  bool operator==(const Lesson&) const = default;
};

// Lesson patterns longer than this many bytes are not run.
inline constexpr std::size_t kMaxLessonPatternBytes = 1000;
// PCRE2 limits of one pattern run; a run that reaches one counts as no match.
inline constexpr std::uint32_t kLessonMatchLimit = 1'000'000;
inline constexpr std::uint32_t kLessonDepthLimit = 10'000;
// Rules shown per result, and characters kept of each.
inline constexpr std::size_t kMaxToolLessons = 4;
inline constexpr std::size_t kLessonRuleChars = 260;

// lessons/<FNV-1a 64 of the trimmed, lower-cased project path, 16 hex digits>.json in `data_dir`.
std::filesystem::path lessons_path_in(const std::filesystem::path& data_dir, std::string_view project);
std::filesystem::path lessons_path(std::string_view project);

// The lessons in file order. A missing or unreadable file, or any lesson that is not an
// object with text id, tool and rule (pattern text and hits count optional), gives none.
std::vector<Lesson> parse_lessons(std::string_view text);
std::vector<Lesson> load_lessons(std::string_view project);

// The list as one compact JSON array, keys in field order (id, tool, pattern, rule, hits).
std::string lessons_file_text(const std::vector<Lesson>& lessons);
// Writes the project's lessons file whole (atomically, folder created); the write's error for
// the callers that report it.
std::expected<void, std::string> save_lessons(std::string_view project, const std::vector<Lesson>& lessons);
// One read-modify-write of the project's lessons under the process-wide lessons lock, so
// concurrent writers (learned lessons, lesson_add) lose nothing. `change` edits the loaded list
// and returns whether to save it; the save's outcome is returned (success when nothing was
// saved).
std::expected<void, std::string> update_lessons(std::string_view project,
                                                const std::function<bool(std::vector<Lesson>&)>& change);

// Up to 4 rules (each its first 260 characters) of the lessons that apply to a call, taken
// from the end of the list: a lesson applies when its tool is empty or equals `tool`, and its
// pattern matches `arguments` (case-sensitive, anywhere) or, when blank, a keyword of a fixed
// list occurs in both the lower-cased rule and the lower-cased arguments. A pattern that does
// not compile, is too long, or reaches a match limit never applies.
std::vector<std::string> match_tool_lessons(const std::vector<Lesson>& lessons, std::string_view tool,
                                            std::string_view arguments);

}  // namespace qyx::agent
