// The state one turn owns from its start to its exit (the conversation, counters, caches, the
// current round's reply and timings), and what a tool call receives from its turn.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/shared_tool_list.hpp"
#include "agent/tool_executor.hpp"
#include "agent/turn_args.hpp"
#include "agent/turn_start.hpp"
#include "llm/wire_types.hpp"

namespace qyx::agent {

// Calls counted against the four turn budgets.
struct ToolCounts {
  std::uint64_t tool = 0;
  std::uint64_t action = 0;
  std::uint64_t search = 0;
  std::uint64_t advanced = 0;
};

// Call-signature counts of the repeat guard. The hash is seeded per turn, so no outside text can
// aim at collisions across turns.
struct SeededStringHash {
  std::size_t seed = 0;
  std::size_t operator()(const std::string& s) const noexcept;
};
using RepeatCounts = std::unordered_map<std::string, std::uint64_t, SeededStringHash>;
RepeatCounts make_repeat_counts();

struct TurnState {
  std::vector<llm::LlmMessage> messages;  // every request sends it whole
  std::string user_text;                  // the turn's request (or the confirmed plan)
  bool vision = false;
  bool resumed = false;
  std::optional<std::string> trace_chat_id;  // absent: no trace records

  std::uint64_t round = 0;  // the first round is 1
  std::optional<std::uint64_t> max_rounds;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::uint64_t soft_secs = 0;  // 0: no soft limit

  ToolBudgets budgets;
  ToolCounts counts;
  std::optional<std::string> last_todo_arguments;

  SharedToolList tool_list_cache;  // null: the next round head builds the list
  SharedToolList round_tools;      // what the round offers: the turn's list, or a copy fitted to the window
  std::function<SharedToolList()> offered_tools;  // the next round's list, for the listing tools
  bool overflow_recovered = false;
  bool incident_written = false;
  std::vector<std::string> round_images;  // shown to the model after the round
  RepeatCounts repeat_counts = make_repeat_counts();
  std::optional<std::string> stop_reason;  // "repeat" or "time"
  std::string reasoning_log;               // non-blank reasoning of every round, "\n\n" apart

  // The current round; reset at each round head.
  llm::LlmReply round_reply;
  std::chrono::steady_clock::time_point round_started_at = std::chrono::steady_clock::now();
  std::uint64_t out_cap = 0;
  int attempt = 0;
  std::uint64_t total_ms = 0;
  std::optional<std::uint64_t> ttft_ms;
  std::uint64_t generate_ms = 1;
};

// Stores the turn's messages as the chat's resume point, through the chat's own hook when it
// has one.
void save_conversation(const ChatHandle& chat, const std::vector<nlohmann::json>& messages);

// What every tool call of the turn gets: the turn's endpoint, options and cells.
ToolExecContext tool_exec_context(const TurnArgs& args);

// The trace id of the turn's chat, for the records only a stored chat gets.
inline std::optional<std::string> turn_trace_id(const TurnArgs& args) {
  if (!args.chat) return std::nullopt;
  return args.chat->chat_id;
}

}  // namespace qyx::agent
