#include "agent/shared_tool_list.hpp"

#include <string>
#include <unordered_set>
#include <utility>

#include "common/core/json_write.hpp"
#include "llm/tool_names.hpp"

namespace qyx::agent {

using nlohmann::json;

SharedToolList share_tool_list(std::vector<llm::ToolDef> defs) {
  auto list = std::make_shared<ToolList>();
  // Each tool is written under its wire name; one whose wire name an earlier tool has already
  // (a name that spells another's stand-in) is left out, so that every call maps back to one.
  std::unordered_set<std::string> taken;
  list->defs.reserve(defs.size());
  list->items.reserve(defs.size());
  for (auto& d : defs) {
    llm::ToolDef wire = llm::with_wire_name(d);
    const json* fn = wire.is_object() && wire.contains("function") ? &wire["function"] : nullptr;
    const json* name = fn && fn->is_object() && fn->contains("name") ? &(*fn)["name"] : nullptr;
    if (name && name->is_string() && !taken.insert(name->get<std::string>()).second) continue;
    list->items.push_back(core::json_compact(wire));
    list->defs.push_back(std::move(d));
  }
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
