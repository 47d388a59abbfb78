// The context audit of every LLM request: how the prompt is made up (system, tool schemas,
// history), a forecast of the provider's prefix-cache hit from the chat's previous request,
// a score with Russian warnings and recommendations; after the response, the cache hit that
// really happened. Each audit is kept per chat for the usage step, written to
// context_audit.jsonl and copied into the chat's trace. It only observes: nothing here changes
// a request or fails a turn.
//
// Process-wide state, memory only, each map behind its own lock held for one copy or store:
// the prefix registry (per chat key, the previous request's fingerprints, 8 bytes each) and
// the last-audit map (per chat key, the latest entry). Entries are replaced, never removed.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm_settings.hpp"

namespace qyx::context {

// The key of requests without a chat, or of a chat id of blanks.
inline constexpr const char* kGlobalChatKey = "__global__";

// What the turn loop keeps between the request and its response: {"chat": key, "round": n}.
using ContextAuditHandle = nlohmann::json;

// The turn's recall as the next request's audit entries show it under "recall": its source
// and, when the model's vectors were not used, the reason.
void note_context_recall(const std::optional<std::string>& chat_id, const nlohmann::json& recall);

// Audits one request as it will be sent; returns its handle. Token counts go through the
// process's count cache, so unchanged texts of a later round are not counted again.
// `tools_text`, when given, is the tools' compact JSON array, written once for the turn.
ContextAuditHandle audit_context_request(const std::optional<std::string>& chat_id, std::uint64_t round,
                                         const llm::LlmSettings& settings, const std::vector<nlohmann::json>& messages,
                                         const std::vector<nlohmann::json>& tools,
                                         const std::string* tools_text = nullptr);

// Completes the handle's audit with the usage object the endpoint sent (none: nothing is
// written). Does nothing when a newer request of the chat has replaced the entry.
void record_context_cache_usage(const ContextAuditHandle& handle, const std::optional<nlohmann::json>& usage);

// A trace event of kind "context_manager" for the entry's chat (none for "__global__").
void trace_context_audit(const nlohmann::json& entry, std::string_view phase);

// The pieces, for tests and the bench.

// round(1000 × part / base) / 10, half away from zero; base 0 counts as 1.
double pct1(double part, double base);
std::string_view audit_status(double score);  // good / watch / bad
std::string_view audit_grade(double score);   // A / B / C / D

// The request's figures the score is judged on (percentages with one decimal).
struct AuditFigures {
  bool first = true;  // no previous request of the chat in this process
  bool system_changed = false;
  bool tools_changed = false;
  double projected = 0;
  double fill = 0;
  double tools_share = 0;
  double duplicates = 0;
  double tool_messages = 0;
  std::size_t system_chars = 0;
};
struct AuditScore {
  int score = 100;
  std::vector<std::string> warnings;
  std::vector<std::string> recommendations;
};
AuditScore score_request(const AuditFigures& f);

// {prompt, hit, miss, completion, cache_hit_pct, cache_source} of an endpoint's usage object.
nlohmann::json usage_summary(const nlohmann::json& usage);
// The usage step on a copy of a request entry: summary, score adjustment, new texts, phase.
void complete_with_usage(nlohmann::json& entry, const nlohmann::json& usage);

// The latest entry of a chat key, if any.
std::optional<nlohmann::json> last_context_audit(const std::string& chat_key);
// Chat keys in the prefix registry and the fingerprints they hold.
struct PrefixRegistryFigures {
  std::size_t chats = 0;
  std::size_t fingerprints = 0;
};
PrefixRegistryFigures prefix_registry_figures();

}  // namespace qyx::context
