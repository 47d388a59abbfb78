/*
 * Adds lessons to a project's list and renders them as JSON. lesson_add does its matching,
 * counting and trimming inside the callback of agent::update_lessons, so the decision rests on the
 * list being saved and not on an earlier copy.
 */
#include "workflow/lesson_store.hpp"

#include <chrono>
#include <cstdio>

#include "common/core/strings.hpp"

namespace qyx::workflow {
namespace {

using nlohmann::json;

std::string clock_id() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // 64 bits need at most 16 hex digits and a terminator, so the text always fits.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(ns > 0 ? ns : 0));
  return buf;
}

}  // namespace

std::expected<agent::Lesson, std::string> lesson_add(std::string_view project, std::string_view tool,
                                                     std::string_view pattern, std::string_view rule) {
  // Trimmed before the cut, so leading white space does not use up the 600 characters.
  const std::string kept(core::utf8_prefix(core::trim_unicode(rule), kLessonRuleChars));
  if (kept.empty()) return agent::Lesson{};
  agent::Lesson result;
  auto saved = agent::update_lessons(project, [&](std::vector<agent::Lesson>& lessons) {
    for (agent::Lesson& l : lessons)
      if (l.tool == tool && core::iequals(l.rule, kept)) {
        // A repeat raises the count only: the stored id, pattern, spelling and place in the list
        // stay, and the new pattern is not taken over.
        ++l.hits;
        result = l;
        return true;
      }
    result = agent::Lesson{clock_id(), std::string(tool), std::string(core::trim_unicode(pattern)), kept, 1};
    // Makes room for one more: at 120 lessons 1 is dropped from the front, at 130 it is 11, so the
    // list ends at 120 after the push.
    if (lessons.size() >= kMaxProjectLessons)
      lessons.erase(lessons.begin(), lessons.begin() + static_cast<std::ptrdiff_t>(lessons.size() - (kMaxProjectLessons - 1)));
    lessons.push_back(result);
    return true;
  });
  // `result` was filled before the save, so it may be returned only once the save succeeded.
  if (!saved) return std::unexpected(std::move(saved.error()));
  return result;
}

json lesson_to_json(const agent::Lesson& l) {
  return json{{"hits", l.hits}, {"id", l.id}, {"pattern", l.pattern}, {"rule", l.rule}, {"tool", l.tool}};
}

json lesson_list(std::string_view project) {
  json lessons = json::array();
  for (const agent::Lesson& l : agent::load_lessons(project)) lessons.push_back(lesson_to_json(l));
  return json{{"lessons", std::move(lessons)}, {"ok", true}, {"project", std::string(project)}};
}

}  // namespace qyx::workflow
