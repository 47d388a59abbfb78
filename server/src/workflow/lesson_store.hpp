// The lessons the model records itself about a project (lesson_add, lesson_list): added
// through the one read-modify-write of the project's lessons file, so lessons learned by a
// turn at the same moment are kept too.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "agent/tool_lessons.hpp"

namespace qyx::workflow {

inline constexpr std::size_t kLessonRuleChars = 600;
inline constexpr std::size_t kMaxProjectLessons = 120;

// The rule trimmed and cut to 600 characters; a lesson of the same tool (exact) and rule
// (ASCII case ignored) gets one more hit, else a new one is appended (id: the clock's
// nanoseconds in hex) and the oldest dropped past 120. A blank rule gives an empty lesson and
// changes nothing. Fails with the write's error: a lesson that was not saved is not reported.
std::expected<agent::Lesson, std::string> lesson_add(std::string_view project, std::string_view tool,
                                                     std::string_view pattern, std::string_view rule);

// {"hits", "id", "pattern", "rule", "tool"}.
nlohmann::json lesson_to_json(const agent::Lesson& lesson);

// {"lessons", "ok": true, "project"} in stored order.
nlohmann::json lesson_list(std::string_view project);

}  // namespace qyx::workflow
