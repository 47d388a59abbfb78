// How one group of the executor's own tools answers a call: the call is not one of its tools,
// or the group ran it and has its outcome (none when the call was stopped first).
#pragma once
#include <optional>
#include <utility>

#include "agent/tool_executor.hpp"

namespace qyx::tools {

struct ArmReply {
  bool mine = false;
  std::optional<agent::ToolResult> outcome;

  static ArmReply not_mine() { return {}; }
  static ArmReply done(agent::ToolResult result) { return {true, std::move(result)}; }
  static ArmReply stopped() { return {true, std::nullopt}; }
};

}  // namespace qyx::tools
