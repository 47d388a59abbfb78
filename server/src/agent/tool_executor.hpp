// The tool executor as a turn's tool calls see it: the execution context a call carries from
// its turn, and the interface that runs one tool by name.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn_cells.hpp"
#include "common/rt/cancel_cell.hpp"
#include "hub/hub_dispatch.hpp"
#include "llm/llm_settings.hpp"
#include "llm/turn_event.hpp"

namespace qyx::agent {

struct ToolList;

// What the turn hands to every tool call; the handles are clones of the turn's own.
struct ToolExecContext {
  llm::LlmSettings llm;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> reasoning_effort;
  std::uint64_t reasoning_budget = 0;  // 0: no budget
  hub::HubDispatchPtr hub;
  std::string project_path;  // empty: the chat has no project
  SharedCellPtr<std::vector<nlohmann::json>> todos;
  SharedCellPtr<std::string> chat_state;
  SharedCellPtr<std::vector<std::string>> packs;
  std::vector<std::string> mcp_filter;
  std::shared_ptr<ChatHandle> chat;  // null: the turn has no stored chat
  llm::EventSender events;
  std::shared_ptr<rt::CancelCell> cancel;
  std::uint8_t depth = 0;  // 0 for a chat turn, parent + 1 for a sub-agent
  bool super_mode = false;
  bool yolo = false;
  // The tools the turn's next request offers, built as that request builds them (its packs as
  // they are now); empty outside a turn.
  std::function<std::shared_ptr<const ToolList>()> offered_tools;
};

// The tool's JSON value, or a failure text.
using ToolResult = std::expected<nlohmann::json, std::string>;

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;

  // Runs the tool `name` with `arguments` (compact JSON text). Blocking; may be called from any
  // thread, several calls at once. `stop` is raised when the caller stops waiting (the tool
  // time-out, or the turn went away): the tool then ends its work — child processes, hub jobs,
  // waits — and returns nothing, as soon as it can. A tool that finishes without waiting
  // returns its result even when `stop` was raised before it started.
  //
  // A `"confirm": true` in the arguments is the model's word, not the user's: it never stands
  // in for the user's approval of a risky command.
  virtual std::optional<ToolResult> dispatch_tool_call(std::string_view name, std::string_view arguments,
                                                       const ToolExecContext& ctx, std::stop_token stop) = 0;
};

using ToolExecutorPtr = std::shared_ptr<ToolExecutor>;

}  // namespace qyx::agent
