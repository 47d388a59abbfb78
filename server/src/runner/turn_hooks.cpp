#include "runner/turn_hooks.hpp"

namespace qyx::runner {

AutoTune auto_tune_params(const store::Chat&) { return {}; }

std::vector<std::string> load_active_plugins() { return {}; }

std::optional<TodoCompaction> compact_todo_list(const std::vector<nlohmann::json>&) { return std::nullopt; }

}  // namespace qyx::runner
