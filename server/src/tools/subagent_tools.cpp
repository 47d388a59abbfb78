/*
 * Lets the model start helper turns and look after them by id. spawn_subagent copies what the
 * child needs from the calling turn's context, passes it on with the installed turn runner and
 * answers with the new id, not with the output. subagent_output looks that id up later and polls
 * while the work goes on; listing and killing go straight to the registry. The runner is shared by
 * all spawns, guarded by one mutex, and has to be installed before the first spawn that is to use
 * it.
 */
#include "tools/subagent_tools.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/subagent_registry.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "hub/job_ops.hpp"

namespace qyx::tools {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr std::uint64_t kMaxWaitMs = 120000;
constexpr milliseconds kPollStep{250};
constexpr std::size_t kMinOutputTokens = 2048;

// The mutex must be held for each use of installed_runner(). Both are function-local statics,
// built on first use, so a call during static initialisation does not depend on the order of
// files.
std::mutex& runner_mu() {
  static std::mutex mu;
  return mu;
}
agent::TurnRunner& installed_runner() {
  static agent::TurnRunner runner;
  return runner;
}

std::string trimmed_arg(const json& args, const char* key) { return std::string(core::trim(core::string_member(args, key))); }

// 15 % of the context window, rounded down.
std::uint64_t context_share(const agent::ToolExecContext& ctx) { return ctx.llm.context_size * 15 / 100; }

// Any status other than these two ends the wait and is reported as done.
bool still_working(const std::string& status) { return status == "queued" || status == "running"; }

// A total of 0 counts as not set, and the number is then worked out from the usage.
std::uint64_t record_tokens(const agent::SubagentRecord& r) {
  return r.tokens != 0 ? r.tokens : agent::subagent_usage_tokens(r.usage);
}

std::uint64_t elapsed_ms(const agent::SubagentRecord& r) {
  const auto d = std::chrono::steady_clock::now() - r.created;
  // Without the clamp a negative difference would turn into a huge unsigned number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<milliseconds>(d).count()));
}

// An unknown id is an ordinary answer with `ok` false; only a missing id is a tool error.
json not_found(const std::string& id) { return json{{"error", "subagent not found"}, {"id", id}, {"ok", false}}; }

// Sleeps one poll step; false when `stop` was raised.
bool poll_pause(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // Nobody notifies the condition variable and the predicate is constantly false, so the wait ends
  // after 250 ms or as soon as `stop` is raised. A plain sleep would notice the stop only at its
  // end.
  cv.wait_for(lk, stop, kPollStep, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

// Returns the runner that was installed before, so a caller can put it back. Spawns that have
// already taken their copy keep the one they have.
agent::TurnRunner install_subagent_turn_runner(agent::TurnRunner runner) {
  std::lock_guard lk(runner_mu());
  return std::exchange(installed_runner(), std::move(runner));
}

agent::ToolResult spawn_subagent(const json& args, const agent::ToolExecContext& ctx) {
  agent::SubagentSpawnInput in;
  in.parent_depth = ctx.depth;
  in.prompt = trimmed_arg(args, "prompt");
  // A role that is missing or not text leaves the input's own default in place.
  if (args.is_object() && args.contains("role") && args["role"].is_string()) in.role = args["role"].get<std::string>();
  if (ctx.chat) {
    in.parent_chat_id = ctx.chat->chat_id;
    in.store = ctx.chat->store;
  }
  in.project_path = ctx.project_path;
  in.llm = ctx.llm;
  in.temperature = ctx.temperature;
  in.max_tokens = ctx.max_tokens;
  // Effort and budget are set here, not taken from the calling turn: a context of 32000 tokens
  // gives a reasoning budget of 4800.
  in.reasoning_effort = "low";
  in.reasoning_budget = context_share(ctx);
  in.mcp_filter = ctx.mcp_filter;
  in.packs = ctx.packs;
  in.hub = ctx.hub;
  in.super_mode = ctx.super_mode;
  in.yolo = ctx.yolo;

  agent::TurnRunner runner;
  {
    // Copied under the lock and used outside it, so a spawn does not hold up another spawn or an
    // install.
    std::lock_guard lk(runner_mu());
    runner = installed_runner();
  }
  auto rec = agent::spawn_subagent_entry(std::move(in), std::move(runner));
  if (!rec) return std::unexpected(rec.error());
  return json{{"child_chat_id", rec->child_chat_id.empty() ? json(nullptr) : json(rec->child_chat_id)},
              {"note", "получи результат через subagent_output"},
              {"ok", true},
              {"role", rec->role},
              {"status", rec->status},
              {"subagent_id", rec->id},
              {"title", rec->title}};
}

// No `wait_ms` means 0, a single look without waiting; 500000 is cut to 120000.
milliseconds subagent_output_wait(const json& args) {
  return milliseconds(std::min(core::count_member(args, "wait_ms").value_or(0), kMaxWaitMs));
}

ArmReply subagent_output(const json& args, const agent::ToolExecContext& ctx, std::stop_token stop) {
  const std::string id = trimmed_arg(args, "id");
  if (id.empty()) return ArmReply::done(std::unexpected(std::string("subagent_output: нужен id")));
  const auto deadline = std::chrono::steady_clock::now() + subagent_output_wait(args);
  // The floor matters for small contexts: 8000 tokens give a share of 1200, so 2048 is used.
  const std::size_t budget = std::max<std::size_t>(context_share(ctx), kMinOutputTokens);

  auto rec = agent::subagent_registry().get_subagent(id);
  if (!rec) return ArmReply::done(not_found(id));
  // The clock is read only between poll steps, so a wait of 300 ms can last about 500. Running out
  // of time is not an error: the answer goes out with `done` false and the output the record holds
  // by then.
  while (still_working(rec->status) && std::chrono::steady_clock::now() < deadline) {
    if (!poll_pause(stop)) return ArmReply::stopped();
    // Looked up anew after each pause to get the current status; the entry may be gone by then,
    // hence the second test.
    rec = agent::subagent_registry().get_subagent(id);
    if (!rec) return ArmReply::done(not_found(id));
  }
  return ArmReply::done(json{{"child_chat_id", rec->child_chat_id},
                             {"done", !still_working(rec->status)},
                             {"elapsed_ms", elapsed_ms(*rec)},
                             {"error", rec->error},
                             {"id", rec->id},
                             {"ok", true},
                             {"output", hub::truncate_to_token_budget(rec->output, budget).text},
                             {"role", rec->role},
                             {"status", rec->status},
                             {"title", rec->title},
                             {"tokens", record_tokens(*rec)}});
}

json subagent_list(const agent::ToolExecContext& ctx) {
  const auto parent = ctx.chat ? std::optional<std::string_view>(ctx.chat->chat_id) : std::nullopt;
  return json{{"ok", true}, {"subagents", agent::subagent_registry().list_subagents(parent)}};
}

json subagent_kill(const json& args) {
  const std::string id = trimmed_arg(args, "id");
  // The id is not tested here, unlike in subagent_output: `ok` is whatever the registry answers,
  // with no error text beside it.
  return json{{"id", id}, {"ok", agent::subagent_registry().kill_subagent(id)}};
}

}  // namespace qyx::tools
