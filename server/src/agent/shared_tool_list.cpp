#include "agent/shared_tool_list.hpp"

#include <utility>

#include "common/core/json_write.hpp"

namespace qyx::agent {

SharedToolList share_tool_list(std::vector<llm::ToolDef> defs) {
  auto list = std::make_shared<ToolList>();
  list->defs = std::move(defs);
  list->items.reserve(list->defs.size());
  for (const auto& d : list->defs) list->items.push_back(core::json_compact(d));
  // The array is its items joined, as the writer would write it.
  std::size_t size = 2 + list->items.size();
  for (const auto& t : list->items) size += t.size();
  list->text.reserve(size);
  list->text.push_back('[');
  for (std::size_t i = 0; i < list->items.size(); ++i) {
    if (i) list->text.push_back(',');
    list->text.append(list->items[i]);
  }
  list->text.push_back(']');
  return list;
}

}  // namespace qyx::agent
