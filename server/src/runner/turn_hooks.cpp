#include "runner/turn_hooks.hpp"

#include "plugins/plugin_services.hpp"
#include "tools/todo_tools.hpp"

namespace qyx::runner {

AutoTune auto_tune_params(const store::Chat&) { return {}; }

std::vector<std::string> load_active_plugins() { return plugins::load_active_plugins(); }

std::optional<TodoCompaction> compact_todo_list(const std::vector<nlohmann::json>& todos) {
  TodoCompaction c{todos, {}};
  // Folds the copy, so the caller's list stays as it was.
  c.collapsed = tools::compact_todo_list(c.todos);
  if (c.collapsed.empty()) return std::nullopt;
  return c;
}

}  // namespace qyx::runner
