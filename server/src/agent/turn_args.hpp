// What the caller of a turn gives it and gets back. The caller owns the shared cells, the event
// channel and the cancel cell and outlives the turn; the turn takes its own references.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/intent_words.hpp"
#include "agent/turn_cells.hpp"
#include "common/core/strings.hpp"
#include "common/rt/cancel_cell.hpp"
#include "hub/hub_dispatch.hpp"
#include "llm/llm_settings.hpp"
#include "llm/turn_event.hpp"

namespace qyx::agent {

// Which of a round's tools a turn offers: all of them, none, or those whose lower-cased name
// holds `name_part` (a sub-agent's role decides).
struct ToolFilter {
  enum class Mode { All, None, NameContains };
  Mode mode = Mode::All;
  std::string name_part;

  static ToolFilter none() { return {Mode::None, {}}; }
  static ToolFilter name_contains(std::string part) { return {Mode::NameContains, std::move(part)}; }

  bool allows(std::string_view tool_name) const {
    switch (mode) {
      case Mode::All: return true;
      case Mode::None: return false;
      case Mode::NameContains: return core::contains(core::ascii_lower(tool_name), name_part);
    }
    return true;
  }
};

struct TurnArgs {
  llm::LlmSettings llm;
  // The chat's own options.
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> reasoning_effort;
  std::uint64_t reasoning_budget = 0;  // reasoning tokens per request; 0: no budget

  std::string system_prompt;
  std::vector<HistoryItem> history;  // oldest first
  std::vector<std::string> images;   // image URLs of the newest user item
  hub::HubDispatchPtr hub;
  std::string project_path;  // empty: no project
  std::vector<std::string> plugins;
  std::vector<std::string> mcp_filter;
  ToolFilter tool_filter;  // applied to every round's list

  SharedCellPtr<std::vector<nlohmann::json>> todos = make_cell<std::vector<nlohmann::json>>();
  SharedCellPtr<std::string> chat_state = make_cell<std::string>();
  SharedCellPtr<std::vector<std::string>> packs = make_cell<std::vector<std::string>>();
  SharedCellPtr<std::vector<nlohmann::json>> tool_events = make_cell<std::vector<nlohmann::json>>();
  // requests, hit, miss, out, estimated, tools, tool_ms, steps
  SharedCellPtr<nlohmann::json> usage_totals = make_cell<nlohmann::json>(nlohmann::json::object());

  ChatHandlePtr chat;  // null: not a stored chat
  std::optional<std::vector<nlohmann::json>> resume_messages;
  llm::EventSender events;
  std::shared_ptr<rt::CancelCell> cancel = std::make_shared<rt::CancelCell>();
  std::uint8_t depth = 0;  // 0 for a chat turn; a sub-agent's is its parent's + 1
  bool super_mode = false;
  bool yolo = false;
};

// Ok: (final answer, reasoning); Err: "cancelled", "context_exceeded" or the failed request's
// own text.
using TurnResult = std::expected<std::pair<std::string, std::string>, std::string>;

}  // namespace qyx::agent
