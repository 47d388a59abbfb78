// The sub-agent's spawn entry, thread and task.
#include "agent/subagent_runtime.hpp"

#include <algorithm>
#include <exception>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/tool_call_runner.hpp"
#include "base/diag_log.hpp"
#include "common/core/ids.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "store/chat_ops.hpp"
#include "store/trace.hpp"

namespace qyx::agent {

namespace {

using nlohmann::json;

constexpr std::size_t kPresetTitlePromptChars = 48;
constexpr std::size_t kRoleTitlePromptChars = 60;

TurnResult run_turn_guarded(const TurnRunner& run_turn, TurnArgs args) {
  if (!run_turn) return std::unexpected(std::string("subagent runtime: no turn runner"));
  // A throw on a detached thread would end the process; it becomes the turn's failure.
  try {
    return run_turn(std::move(args));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("subagent runtime: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("subagent runtime: unknown failure"));
  }
}

std::shared_ptr<SubagentRegistry> registry_of(const SubagentSpawnRequest& req) {
  return req.registry ? req.registry : subagent_registry_handle();
}

// A finished sub-agent's turn is over: the rounds its turn saved for a resume are dropped and
// its chat never continues by itself (opening it starts no turn).
void close_child_turn(store::Chat& chat) {
  chat.resume_messages.clear();
  chat.pending.clear();
  chat.resume_blocked = true;
}

std::expected<store::Chat, store::StoreError> write_child_chat(const SubagentSpawnRequest& req,
                                                               const std::string& final_text, const json& usage,
                                                               std::vector<json> tool_events) {
  const auto now = core::now_rfc3339();
  store::Message user;
  user.role = "user";
  user.content = req.task;
  user.ts = now;
  store::Message assistant;
  assistant.role = "assistant";
  assistant.content = final_text;
  assistant.ts = now;
  // One hold of the store's lock, so fields other writers changed meanwhile are kept. A chat
  // that does not load is left alone.
  return store::update_chat(*req.store, *req.child_chat_id, [&](store::Chat& chat) {
    chat.messages = {std::move(user), std::move(assistant)};
    chat.tool_events = std::move(tool_events);
    chat.stats = usage;
    chat.updated_at = now;
    close_child_turn(chat);
  });
}

}  // namespace

void run_subagent_task(SubagentSpawnRequest req) {
  const auto registry_ref = registry_of(req);
  auto& registry = *registry_ref;
  const bool has_chat = req.child_chat_id && req.store;
  TurnArgs args = std::move(req.turn);
  if (has_chat) {
    // Fresh plan and image cells: nothing of the parent's is shared, nothing reads them later.
    auto handle = std::make_shared<ChatHandle>();
    handle->chat_id = *req.child_chat_id;
    handle->user_text = req.task;
    handle->store = req.store;
    args.chat = std::move(handle);
  } else {
    args.chat = nullptr;
  }
  args.images.clear();
  args.plugins.clear();
  args.resume_messages.reset();
  args.depth = args.depth == UINT8_MAX ? args.depth : static_cast<std::uint8_t>(args.depth + 1);
  const auto usage_cell = args.usage_totals;
  const auto tool_events_cell = args.tool_events;

  const TurnResult result = run_turn_guarded(req.run_turn, std::move(args));

  const json usage = usage_cell ? read_cell(usage_cell) : json::object();
  const std::uint64_t tokens = subagent_usage_tokens(usage);
  if (result) {
    // The result still reaches the parent through the registry; only the transcript is missing.
    if (has_chat)
      if (auto w = write_child_chat(req, result->first, usage, read_cell(tool_events_cell)); !w)
        base::diag_log("WARN", "subagent " + req.id + ": transcript not stored: " + w.error().message);
    registry.record_subagent_done(req.id, result->first, tokens);
  } else {
    registry.record_subagent_failed(req.id, result.error(), tokens);
  }
  if (req.trace_chat_id)
    store::trace_event(*req.trace_chat_id, "subagent_done",
                       json{{"id", req.id}, {"role", req.role}, {"tokens", tokens}});
}

void subagent_thread(SubagentSpawnRequest req, rt::FairSemaphore& slots) {
  try {
    const auto registry_ref = registry_of(req);
    auto& registry = *registry_ref;
    // A kill raises the cancel cell; it also ends the wait for a slot, so a killed sub-agent
    // does not sit in the line (nor hold up those behind it) until a slot frees.
    rt::FairSemaphore::Permit permit;
    {
      const rt::CancelStop stop(req.turn.cancel.get());
      permit = slots.permit(stop.token());
    }
    if (!permit) {
      // Raised without a kill: the turn would only have ended with "cancelled".
      const auto rec = registry.get_subagent(req.id);
      if (rec && rec->status == "queued") registry.record_subagent_failed(req.id, "cancelled", 0);
      return;
    }
    // Killed while it waited: it never runs.
    if (!registry.mark_subagent_running(req.id)) return;
    run_subagent_task(std::move(req));
  } catch (const std::exception& e) {
    base::diag_log("ERROR", std::string("subagent runtime: ") + e.what());
  } catch (...) {
    base::diag_log("ERROR", "subagent runtime: unknown failure");
  }
}

bool start_subagent_thread(SubagentSpawnRequest req, rt::FairSemaphore& slots) {
  const std::string id = req.id;
  if (!req.registry) req.registry = subagent_registry_handle();
  try {
    std::jthread([req = std::move(req), &slots]() mutable { subagent_thread(std::move(req), slots); }).detach();
    return true;
  } catch (const std::system_error& e) {
    base::diag_log("ERROR", "subagent runtime: cannot start the thread of " + id + ": " + e.what());
    return false;
  }
}

ToolFilter subagent_tool_filter(std::string_view role, const std::optional<SubagentRolePreset>& preset) {
  if (preset && preset->tool_hint) return ToolFilter::name_contains(std::string(*preset->tool_hint));
  if (role.starts_with("architect") || role == "critic") return ToolFilter::none();
  return {};
}

std::expected<SubagentRecord, std::string> spawn_subagent_entry(SubagentSpawnInput in, TurnRunner run_turn,
                                                                rt::FairSemaphore& slots) {
  // Too deep is the answer whatever else the call brings.
  if (in.parent_depth >= 2) return std::unexpected(std::string("spawn_subagent: слишком глубокая вложенность"));
  if (in.prompt.empty()) return std::unexpected(std::string("spawn_subagent: пустой prompt"));

  std::string role = in.role && !in.role->empty() ? *in.role : std::string("worker");
  std::string system_prompt = kSubagentDefaultPrompt;
  std::string title;
  const auto preset = subagent_role_preset(role);
  if (preset) {
    role = std::string(preset->id);
    system_prompt = std::string(preset->system_prompt);
    title = std::string(preset->title) + " · " + std::string(core::utf8_prefix(in.prompt, kPresetTitlePromptChars));
  } else {
    title = role + ": " + std::string(core::utf8_prefix(in.prompt, kRoleTitlePromptChars));
  }

  std::optional<std::string> child_chat_id;
  std::optional<std::string> chat_error;
  if (in.store) {
    if (auto chat = store::create_chat(*in.store, title, in.project_path)) {
      child_chat_id = chat->id;
      if (!in.parent_chat_id.empty()) {
        chat->parent_id = in.parent_chat_id;
        chat->updated_at = core::now_rfc3339();
        // A failed save is logged by the store; the chat is there, only without its parent.
        store::save_chat(*in.store, *chat);
      }
    } else {
      chat_error = chat.error().message;
    }
  }

  const std::string id = "sub-" + core::uuid_v4_hex();
  const auto registry = subagent_registry_handle();
  SubagentRecord record = registry->insert_subagent(id, in.parent_chat_id, child_chat_id.value_or(""), title, role);
  if (chat_error) {
    // Its transcript would have nowhere to go: the sub-agent ends before it starts.
    registry->record_subagent_failed(id, *chat_error, 0);
    return registry->get_subagent(id).value_or(record);
  }

  // Nobody reads a sub-agent's events; the drain keeps its sends from blocking. Were the drain
  // thread not to start, the receiver is dropped with it and every send fails at once instead.
  auto [events, receiver] = llm::make_event_channel(llm::kSubagentEventCapacity);
  try {
    spawn_event_drain(std::move(receiver));
  } catch (const std::system_error& e) {
    base::diag_log("ERROR", "subagent runtime: cannot start the event drain of " + id + ": " + e.what());
  }

  SubagentSpawnRequest req;
  req.id = id;
  if (!in.parent_chat_id.empty()) req.trace_chat_id = in.parent_chat_id;
  req.child_chat_id = child_chat_id;
  req.store = in.store;
  req.task = in.prompt;
  req.role = role;
  req.run_turn = std::move(run_turn);
  req.registry = registry;

  TurnArgs& t = req.turn;
  t.llm = std::move(in.llm);
  t.temperature = in.temperature;
  t.max_tokens = in.max_tokens;
  t.reasoning_effort = std::move(in.reasoning_effort);
  t.reasoning_budget = in.reasoning_budget;
  t.system_prompt = std::move(system_prompt);
  // The task is the sub-agent's whole conversation: its one user message.
  t.history = {HistoryItem{"user", in.prompt}};
  t.hub = std::move(in.hub);
  t.project_path = std::move(in.project_path);
  t.mcp_filter = std::move(in.mcp_filter);
  t.packs = in.packs ? std::move(in.packs) : make_cell<std::vector<std::string>>();
  t.tool_filter = subagent_tool_filter(role, preset);
  t.usage_totals = record.usage;
  t.events = std::move(events);
  t.cancel = record.cancel;
  t.depth = in.parent_depth;
  t.super_mode = in.super_mode;
  t.yolo = in.yolo;

  start_subagent_thread(std::move(req), slots);
  return record;
}

}  // namespace qyx::agent
