/*
 * Turns environment text into a turn's limits and switches, judges from the base address and the
 * model name whether images are shown, and produces an answer without calling a model. Each
 * setting has a parser that takes optional text and a thin wrapper that feeds it the variable, so
 * its rules can be run on plain strings. The echo path builds the whole answer first, cuts it with
 * utf8_pieces and sends the cuts in order. No state is kept between calls.
 */
#include "agent/turn_start.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <thread>

#include "common/core/env.hpp"
#include "common/core/strings.hpp"

namespace qyx::agent {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

template <std::size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return core::contains(hay, n); });
}

// Looked up as substrings of the lower-cased model name, so an entry must be lower case to match
// at all.
constexpr std::array<std::string_view, 4> kLocalVisionModels{"qwen", "vl", "vision", "llava"};
constexpr std::array<std::string_view, 3> kDeepseekVisionModels{"deepseek-flash", "vision", "vl"};

}  // namespace

std::uint64_t parse_tool_budget(std::optional<std::string_view> text) {
  if (!text) return 0;
  return core::parse_unsigned(*text, kU64Max, true).value_or(0);
}

ToolBudgets tool_budgets_from_env() {
  return ToolBudgets{
      .tool = parse_tool_budget(core::as_view(core::env_get("QYX_TURN_TOOL_BUDGET"))),
      .action = parse_tool_budget(core::as_view(core::env_get("QYX_ACTION_BUDGET"))),
      .search = parse_tool_budget(core::as_view(core::env_get("QYX_SEARCH_BUDGET"))),
      .advanced = parse_tool_budget(core::as_view(core::env_get("QYX_ADVANCED_BUDGET"))),
  };
}

std::uint64_t parse_turn_soft_secs(std::optional<std::string_view> text) {
  if (!text) return kDefaultTurnSoftSecs;
  auto v = core::parse_unsigned(core::trim(*text), kU64Max, true);
  if (!v) return kDefaultTurnSoftSecs;
  // The cap applies only to a valid number: "90000" gives 86400, while unparsable text has already
  // left with 7200.
  return std::min(*v, kMaxTurnSoftSecs);
}

std::uint64_t turn_soft_secs_from_env() { return parse_turn_soft_secs(core::as_view(core::env_get("QYX_TURN_SOFT_SECS"))); }

bool parse_vision_forced(std::optional<std::string_view> text) { return text && *text == "1"; }

bool vision_forced_from_env() { return parse_vision_forced(core::as_view(core::env_get("QYX_VISION"))); }

bool endpoint_configured(const llm::LlmSettings& llm) {
  return !core::trim(llm.api_key).empty() || llm::is_local_base(llm.api_base);
}

bool turn_vision(std::string_view api_base, std::string_view model, bool forced) {
  if (forced) return true;
  const std::string base = core::ascii_lower(api_base);
  const std::string name = core::ascii_lower(model);
  const bool local = core::contains(api_base, "127.0.0.1") || core::contains(base, "localhost");
  if (local && contains_any(name, kLocalVisionModels)) return true;
  // A local base whose model name matched nothing above still gets this test, so it can pass here
  // if its address contains "deepseek".
  return core::contains(base, "deepseek") && contains_any(name, kDeepseekVisionModels);
}

std::string newest_user_text(const std::vector<HistoryItem>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->role == "user") return it->content;
  return {};
}

std::string echo_answer(std::string_view user_text) {
  std::string out = "Эхо-режим (LLM не настроен): вы написали «";
  out += user_text;
  out += "». Задайте профиль в llm_profiles.json или QYX_LLM_API_KEY.";
  return out;
}

// The pieces are views into `text`, whose bytes must outlive them. A limit of 0 is raised to 1,
// since an empty piece would never shorten the text and the loop would not end.
std::vector<std::string_view> utf8_pieces(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string_view> out;
  if (max_bytes == 0) max_bytes = 1;
  while (!text.empty()) {
    auto piece = core::utf8_cut(text, max_bytes);
    // A run of stray continuation bytes has no boundary to cut at; take it as it is rather
    // than loop for ever.
    if (piece.empty()) piece = text.substr(0, std::min(max_bytes, text.size()));
    out.push_back(piece);
    text.remove_prefix(piece.size());
  }
  return out;
}

TurnResult echo_exit(std::string_view user_text, llm::EventSender& events, const EchoPause& pause) {
  // Held in a named string because the pieces below point into it for the whole loop. A Cyrillic
  // letter takes two bytes, so a 24-byte piece holds at most 12 of them.
  const std::string answer = echo_answer(user_text);
  for (std::string_view piece : utf8_pieces(answer, kEchoPieceBytes)) {
    llm::send_event(events, "text", {{"content", std::string(piece)}});
    if (pause)
      pause(kEchoPause);
    else
      std::this_thread::sleep_for(kEchoPause);
  }
  return std::pair{answer, std::string()};
}

}  // namespace qyx::agent
