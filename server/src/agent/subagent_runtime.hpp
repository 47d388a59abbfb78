// What runs a sub-agent: the spawn entry that registers it and starts its thread, the thread
// that waits for a slot, and the task that runs its turn and records the outcome.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/subagent_registry.hpp"
#include "agent/turn_args.hpp"
#include "common/rt/fair_semaphore.hpp"
#include "hub/hub_dispatch.hpp"
#include "llm/llm_settings.hpp"
#include "store/chat_store.hpp"

namespace qyx::agent {

// Runs one whole turn and blocks until it ends; the spawner binds the real turn.
using TurnRunner = std::function<TurnResult(TurnArgs)>;

// The system prompt of a sub-agent whose role has no preset.
inline constexpr const char* kSubagentDefaultPrompt =
    "Ты — субагент Vandrel. Выполни подзадачу инструментами и верни ТОЛЬКО краткий результат (без вступлений).";

// What the spawner hands to the sub-agent's thread.
struct SubagentSpawnRequest {
  std::string id;  // the registry key
  std::optional<std::string> trace_chat_id;  // the parent's chat: subagent_done is traced there
  std::optional<std::string> child_chat_id;  // with `store`: the chat that gets the transcript
  store::ChatStorePtr store;
  std::string task;
  std::string role;
  // The sub-agent's turn: usage_totals and cancel are the record's cells, events a sender of
  // the sub-agent's own channel. `depth` is the PARENT's; the turn runs one level deeper.
  TurnArgs turn;
  TurnRunner run_turn;
  // The registry that holds the record; null: the process's. The thread keeps it alive until
  // the thread ends.
  std::shared_ptr<SubagentRegistry> registry;
};

// Runs the turn and records its outcome: the child chat (on success, in one hold of the store's
// lock), the registry (a record that went away is not recreated) and the parent's trace.
// Blocking; never throws.
void run_subagent_task(SubagentSpawnRequest req);

// The body of the sub-agent's thread: waits for a permit of `slots` in first-come order (a kill
// while waiting ends the wait), skips a killed record, marks it running, runs the task and gives
// the permit back. Blocking; never throws.
void subagent_thread(SubagentSpawnRequest req, rt::FairSemaphore& slots = subagent_slots());

// Starts a detached thread running subagent_thread, holding the request's registry (the
// process's when none is set). False (one ERROR line in the server log, the record left
// "queued") when the system cannot create it.
bool start_subagent_thread(SubagentSpawnRequest req, rt::FairSemaphore& slots = subagent_slots());

// The spawner's side of the spawn tool.
struct SubagentSpawnInput {
  std::string parent_chat_id;  // empty: the parent turn has no chat (no trace, no parent match)
  store::ChatStorePtr store;   // null: the sub-agent gets no child chat
  std::uint8_t parent_depth = 0;
  std::string prompt;
  std::optional<std::string> role;  // absent or empty: "worker"
  std::string project_path;

  // The parent's turn settings the sub-agent works with.
  llm::LlmSettings llm;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> reasoning_effort;
  std::uint64_t reasoning_budget = 0;
  std::vector<std::string> mcp_filter;
  // The parent's own cell, so a pack either turn switches on is on for both; null: a fresh one.
  SharedCellPtr<std::vector<std::string>> packs;
  hub::HubDispatchPtr hub;
  bool super_mode = false;
  bool yolo = false;
};

// The tools a sub-agent of `role` (its preset's id when it has one) is offered: the names
// holding the preset's tool hint, none for a role that begins with "architect" or is "critic",
// else all of the parent's.
ToolFilter subagent_tool_filter(std::string_view role, const std::optional<SubagentRolePreset>& preset);

// Refuses a parent depth of 2 or more ("spawn_subagent: слишком глубокая вложенность"), then an
// empty prompt ("spawn_subagent: пустой prompt"). Otherwise creates the child chat (with a
// store; its parent_id the parent's chat), enters the "queued" record under a fresh "sub-" +
// 32 hex digits id, starts the drain of the sub-agent's events and its thread, and returns a
// copy of the record. When the child chat cannot be stored the record ends "error" with the
// store's text and no thread starts.
std::expected<SubagentRecord, std::string> spawn_subagent_entry(SubagentSpawnInput in, TurnRunner run_turn,
                                                                rt::FairSemaphore& slots = subagent_slots());

}  // namespace qyx::agent
