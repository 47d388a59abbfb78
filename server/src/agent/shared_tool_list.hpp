// A built tool list as the requests of turns share it: the definitions and their compact JSON
// text, read-only once made.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "llm/stream_request.hpp"
#include "llm/wire_types.hpp"

namespace qyx::agent {

// `text` is the list as one JSON array, byte for byte what core::json_compact writes for it with
// each tool under its wire name (llm::wire_tool_name), so a request splices it in and a count of
// the tools' tokens needs no copy and no writing of its own; `items` the same of each definition,
// for a request's estimate. `defs` keep the system's own names.
struct ToolList {
  std::vector<llm::ToolDef> defs;
  std::string text;
  std::vector<std::string> items;

  llm::WrittenTools written() const { return llm::WrittenTools{text, &items}; }
};
using SharedToolList = std::shared_ptr<const ToolList>;

SharedToolList share_tool_list(std::vector<llm::ToolDef> defs);

}  // namespace qyx::agent
