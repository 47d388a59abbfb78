// The loop that lets the agent learn from its own failed tool calls: at a turn's end each
// distinct recent failure becomes a lesson of the project; while a send is prepared the
// project's lessons are scored against the prompt and the relevant ones shown to the model.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_lessons.hpp"

namespace qyx::runner {

inline constexpr std::size_t kMaxLearnedPerTurn = 8;

// Adds one lesson per distinct failed result (ok false) among the newest 120 tool events, at
// most 8; returns how many were added. The file is rewritten only when something was added.
std::size_t learn_lessons_from_failures(const std::string& project_path, const std::vector<nlohmann::json>& tool_events);

// The relevance of a lesson to a prompt (0: not relevant).
std::int32_t score_lesson_for_prompt(std::string_view prompt, const agent::Lesson& lesson);

struct ScoredLesson {
  std::int32_t score = 0;
  agent::Lesson lesson;
};
// The lessons scoring above 0, in stored order.
std::vector<ScoredLesson> score_lessons_for_prompt(std::string_view prompt, const std::vector<agent::Lesson>& lessons);

// The "## SELF-LEARNED LESSONS" block of the best 6 (highest score first, stored order among
// equals), cut to 1900 characters; empty when none is relevant.
std::string lessons_block(std::string_view prompt, const std::vector<agent::Lesson>& lessons);

}  // namespace qyx::runner
