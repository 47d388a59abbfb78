// One agent turn for one chat: the conversation built from the history (or a saved one), asked
// of the model round after round, its tool calls run and fed back, until an answer, a limit, a
// failed request or a cancel ends it. Blocks the calling thread for the whole turn.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/project_map.hpp"
#include "agent/project_services.hpp"
#include "agent/tool_executor.hpp"
#include "agent/tool_list.hpp"
#include "agent/tool_phase.hpp"
#include "agent/trim_messages.hpp"
#include "agent/turn_args.hpp"
#include "agent/turn_start.hpp"
#include "agent/turn_state.hpp"
#include "llm/stream_request.hpp"

namespace qyx::agent {

// The context manager's audit of one request and its check of the cache use afterwards. The
// forecast is the manager's own; the turn only hands it back, with the usage object the
// endpoint sent (none when it sent none, never the turn's estimate). Empty members do nothing.
struct ContextAudit {
  std::function<nlohmann::json(const std::string& chat_id, std::uint64_t round, const llm::LlmSettings& llm,
                               const std::vector<llm::LlmMessage>& messages, const std::vector<llm::ToolDef>& tools,
                               const std::string* tools_text)>
      audit_context_request;
  std::function<void(const nlohmann::json& forecast, const std::optional<llm::LlmUsage>& provider_usage)>
      record_context_cache_usage;
};

// The tool phase of a round: announce, run and account the calls, put their results into the
// conversation and add the round's screenshot message.
using ToolPhase =
    std::function<void(TurnArgs& args, TurnState& state, const std::vector<llm::ToolCall>& calls)>;

// The round's tool list, when the turn has none yet; `context_size`, the window of the request,
// bounds what its schemas may spend (catalog::schema_budget_for_window). Null offers no tools.
using ToolListBuilder = std::function<SharedToolList(
    const hub::HubDispatchPtr& hub, const std::vector<std::string>& mcp_filter, const std::vector<std::string>& packs,
    const std::vector<std::string>& plugins, std::uint64_t context_size)>;

// The first round's project context for a fresh turn.
using ProjectMapper = std::function<std::optional<ProjectMapOutcome>(
    const hub::HubDispatchPtr& hub, std::string_view project_path, std::string_view user_text)>;

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The neighbours a turn calls. Each empty member has a working default.
struct TurnDeps {
  ToolPhaseServices tools;    // the executor and the result services of the tool phase
  ToolPhase tool_phase;       // empty: run_tool_phase with `tools`
  ToolListBuilder tool_list;  // empty: no tools offered
  ProjectMapper project_map;  // empty: no project context
  ContextAudit audit;
  TokenCounter count_tokens;      // empty: llm::count_tokens
  Sleeper backoff_sleep;          // empty: waits on the turn's cancel cell, which a cancel cuts short
  EchoPause echo_pause;           // empty: sleeps the thread
  const llm::StreamLimits* limits = nullptr;  // null: from the environment
};

// Back-off step before a retry: attempt × 1.5 s. A cancel during the back-off ends the turn
// with "cancelled" at once, with no further request.
inline constexpr std::chrono::milliseconds kRetryStep{1500};
// Attempt limits of a failed request.
inline constexpr int kTransientAttempts = 6;
inline constexpr int kOtherAttempts = 3;
// The longest wait a rate limit's Retry-After may ask of a turn; a longer one ends the turn.
inline constexpr std::chrono::milliseconds kMaxRateLimitWait{120000};

TurnResult run_agent_turn(TurnArgs args, const TurnDeps& deps = {});

// The production neighbours: shared_tool_list over `sources`, and auto_project_map over
// `services`.
ToolListBuilder tool_list_builder(ToolListSources sources);

// The tools a round of the turn `a` offers: `build`'s list for the turn's MCP servers, its
// packs as the packs cell holds them now and its plugins, narrowed by the chat's tool filter.
SharedToolList round_tool_list(const ToolListBuilder& build, const TurnArgs& a);
ProjectMapper project_mapper(ProjectServices services, ProjectMapOptions options = {});

// Whether `text` is the loop's own stock answer after a blank answer and both retries.
bool is_empty_answer_stock(std::string_view text);

// Error classes of a failed request: fragments looked for in the lower-cased text (the context
// refusals are llm::is_context_refusal's).
bool is_context_overflow_error(std::string_view error);
bool is_transient_error(std::string_view error);

}  // namespace qyx::agent
