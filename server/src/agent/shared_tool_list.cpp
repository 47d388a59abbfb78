#include "agent/shared_tool_list.hpp"

#include <utility>

#include "common/core/json_write.hpp"

namespace qyx::agent {

SharedToolList share_tool_list(std::vector<llm::ToolDef> defs) {
  auto list = std::make_shared<ToolList>();
  list->defs = std::move(defs);
  core::JsonWriter w(list->text);
  w.begin_array();
  for (const auto& d : list->defs) w.value(d);
  w.end_array();
  return list;
}

}  // namespace qyx::agent
