// The settings a turn reads at its start (tool budgets, soft time limit, forced vision), whether
// its endpoint is configured, whether its model is shown images, and the echo exit of a turn
// without an endpoint.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/intent_words.hpp"
#include "agent/turn_args.hpp"
#include "llm/llm_settings.hpp"
#include "llm/turn_event.hpp"

namespace qyx::agent {

// Calls allowed per turn; 0 means no limit.
struct ToolBudgets {
  std::uint64_t tool = 0;      // QYX_TURN_TOOL_BUDGET
  std::uint64_t action = 0;    // QYX_ACTION_BUDGET
  std::uint64_t search = 0;    // QYX_SEARCH_BUDGET
  std::uint64_t advanced = 0;  // QYX_ADVANCED_BUDGET
};

inline constexpr std::uint64_t kDefaultTurnSoftSecs = 7200;
inline constexpr std::uint64_t kMaxTurnSoftSecs = 86400;
inline constexpr std::size_t kEchoPieceBytes = 24;
inline constexpr std::chrono::milliseconds kEchoPause{25};

// A budget value: an unsigned decimal with an optional leading "+", not trimmed; anything else
// (unset, empty, a lone sign, another character, overflow) gives 0.
std::uint64_t parse_tool_budget(std::optional<std::string_view> text);
ToolBudgets tool_budgets_from_env();

// QYX_TURN_SOFT_SECS: trimmed, unsigned decimal with an optional "+", capped at 86400; 0 is
// kept (soft limit off); unset or invalid gives 7200.
std::uint64_t parse_turn_soft_secs(std::optional<std::string_view> text);
std::uint64_t turn_soft_secs_from_env();

// QYX_VISION forces vision on only when it is exactly "1".
bool parse_vision_forced(std::optional<std::string_view> text);
bool vision_forced_from_env();

// A non-blank key, or a base containing "127.0.0.1" or "localhost" (case-sensitive).
bool endpoint_configured(const llm::LlmSettings& llm);

// Whether the model is given images: forced, a local base (case-insensitive "localhost") with a
// vision-capable local model name, or a deepseek base with one of its vision model names.
bool turn_vision(std::string_view api_base, std::string_view model, bool forced);

// The content of the newest item whose role is exactly "user", or empty.
std::string newest_user_text(const std::vector<HistoryItem>& history);

std::string echo_answer(std::string_view user_text);

// Consecutive pieces of at most `max_bytes` bytes that never split a UTF-8 character.
std::vector<std::string_view> utf8_pieces(std::string_view text, std::size_t max_bytes);

// Waits between echo pieces; the turn's default sleeps the calling thread.
using EchoPause = std::function<void(std::chrono::milliseconds)>;

// Streams the echo answer for what the user wrote as `text` events (24-byte pieces, a 25 ms
// pause after each) and returns Ok(echo answer, ""). Undeliverable events are dropped.
TurnResult echo_exit(std::string_view user_text, llm::EventSender& events, const EchoPause& pause = {});

}  // namespace qyx::agent
