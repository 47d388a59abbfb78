// The neighbours of the generation task that are not built yet, each with its final signature
// and the behaviour of "nothing to do", so the task calls them in their places already.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "store/chat_record.hpp"

namespace qyx::runner {

struct AutoTune {
  std::optional<double> temperature;
  std::optional<std::string> effort;
};
// The temperature and effort the chat's last user message suggests; nothing unless auto_tune.
// The word rules are not built yet: it proposes nothing.
AutoTune auto_tune_params(const store::Chat& chat);

// The ids of the active plugins.
std::vector<std::string> load_active_plugins();

// The todo list with finished items folded into their parents, and the ids folded; nothing
// when nothing was folded.
struct TodoCompaction {
  std::vector<nlohmann::json> todos;
  std::vector<std::string> collapsed;
};
std::optional<TodoCompaction> compact_todo_list(const std::vector<nlohmann::json>& todos);

}  // namespace qyx::runner
