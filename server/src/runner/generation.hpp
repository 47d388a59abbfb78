// The generation task of a send turn: context figures, the turn loop once or, in super mode,
// round after round, each round's outcome folded into the working copy of the chat and stored,
// and the stream ended with turn_stats and done, or terminal on a stop. It runs on a thread of
// its own and owns everything the send preparation handed it.
#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_turn.hpp"
#include "common/rt/cancel_cell.hpp"
#include "hub/hub_dispatch.hpp"
#include "llm/turn_event.hpp"
#include "runner/generation_registry.hpp"
#include "store/chat_record.hpp"
#include "store/chat_store.hpp"

namespace qyx::runner {

// The shared handles a turn works with.
struct TurnServices {
  store::ChatStorePtr store;
  hub::HubDispatchPtr hub;  // null: no desktop client
  GenerationRegistryPtr generations;
  const agent::TurnDeps* deps = nullptr;  // null: turn_deps()
};

// What the preparation of a send or of a resume hands its generation alike: the chat, the
// turn's prompt and history, its stream, and the cells and cancel it owns.
struct TurnInput {
  store::Chat chat;  // as prepared and stored; the generation takes it over as its working copy
  std::string chat_id;
  std::string system_prompt;
  std::vector<agent::HistoryItem> history;
  std::vector<std::string> images;
  llm::EventSender events;
  std::shared_ptr<std::atomic<bool>> done;
  TurnServices services;
  rt::CancelOwner cancel;  // the registered cell's owner; dropped when the task ends
  agent::SharedCellPtr<std::vector<nlohmann::json>> todos;
  agent::SharedCellPtr<std::string> state;
};

// One copy of each: a generation holds the chat, its history and its prompt once for the whole
// turn, so a long chat's turn is not several times its size.
struct GenerationInput : TurnInput {
  std::string history_summary;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> anchor_change;
  bool summary_retry_only = false;
  std::uint64_t summary_budget = 0;
  std::optional<double> temperature;
  std::optional<std::string> thinking;
  std::string plan_source;
  bool local_qwen = false;
  std::vector<std::string> tool_packs;
  std::vector<std::string> mcp_servers;
  std::vector<std::string> tool_mcp_servers;
  bool project_manager = false;
  std::uint64_t reasoning_budget = 0;
  std::string project_path;
  nlohmann::json stats;  // the chat's stats when the turn began
  std::chrono::steady_clock::time_point started;
  // The send's plan, history anchor and sent message are not stored yet: the turn's first store
  // of its conversation writes them with it, in one save instead of two before the request.
  bool plan_unsaved = false;
};

inline constexpr std::uint64_t kDefaultSuperMax = 25;
inline constexpr const char* kContinuePrompt = "Продолжай. Если задача завершена — ответь ровно SUPER_DONE.";
inline constexpr const char* kRoundSeparator = "\n\n---\n\n";
inline constexpr const char* kEmptyAnswer = "⚠️ Модель вернула пустой ответ. Отправьте «продолжай».";

// Runs the whole task on the calling thread.
void run_generation(GenerationInput in);
// Starts it on a thread of its own.
void spawn_generation(GenerationInput in);

// Whether the generation registered with `cell` still owns the chat (no unlock, no newer turn).
std::function<bool()> owns_chat(const GenerationRegistryPtr& registry, std::string chat_id, const rt::CancelCell* cell);

// The cells a generation keeps across the turn and hands each run of the turn loop.
struct TurnCells {
  agent::SharedCellPtr<std::vector<std::string>> packs;
  agent::SharedCellPtr<std::vector<nlohmann::json>> log;  // the turn's tool records
  agent::SharedCellPtr<nlohmann::json> stats;             // the chat's stats, with the turn's usage
  agent::SharedCellPtr<std::vector<std::string>> images;  // collected for the next answer
  // What the user sent into the turn and the model read (ChatHandle::user_sent); null: a cell of
  // the handle's own.
  agent::SharedCellPtr<std::vector<nlohmann::json>> user_sent = nullptr;
};

// Moves what the user sent into the turn out of `sent` into `messages`, each as a user message
// (its text, its images), in the order the model read them.
void store_user_sent(const agent::SharedCellPtr<std::vector<nlohmann::json>>& sent, std::vector<store::Message>& messages);

// What both kinds of generation hand the turn loop alike, from their input, the working copy of
// the chat and their cells: the model's settings, the handles and cells, the chat handle (a fresh
// pending-plan slot, the cells' image collector) and the chat's own limits and switches. The
// caller adds the rest (temperature, thinking, budget, prompt, history, images, project, plugins,
// MCP filter).
agent::TurnArgs bind_turn_args(const TurnInput& in, const store::Chat& chat, const llm::LlmSettings& llm,
                               const TurnCells& cells);
// The temperature the turn asks for: none when the active profile locks one above 0, so the
// endpoint's own applies.
std::optional<double> turn_temperature(std::optional<double> proposed, std::optional<double> chat_temperature);

// Runs `task` on a thread of its own; a stopping server sets `cancel`, so the turn ends as any
// cancelled turn does.
void spawn_turn_task(std::shared_ptr<rt::CancelCell> cancel, std::function<void()> task);

// The five context figures of a turn, set into the chat's stats and the session totals.
struct ContextFigures {
  std::uint64_t system = 0, tools = 0, messages = 0, limit = 0;
  std::uint64_t used() const { return system + tools + messages; }
};
void record_context_figures(nlohmann::json& stats, const ContextFigures& f);

}  // namespace qyx::runner
