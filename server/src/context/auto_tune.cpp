/*
 * Looks for fixed words in the chat's latest user message and returns the settings of the first
 * group that matches. The groups are tried as technical, creative, planning, so a message with
 * both "code" and "story" gets 0.2 and "high".
 */
#include "context/auto_tune.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::context {

namespace {

// Substring tests, so "js" also catches "json" and "функц" every form of the word.
bool any_inside(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return core::contains(text, n); });
}

}  // namespace

std::optional<AutoTune> auto_tune_params(const store::Chat& chat) {
  if (!chat.auto_tune) return std::nullopt;
  std::string text;
  // Without a user message the text stays empty, no word is found and the middle values come back.
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it)
    if (it->role == "user") {
      text = core::unicode_lower(it->content);
      break;
    }
  if (any_inside(text, {"код", "code", "функц", "баг", "тест", "рефактор", "cargo", "python", "rust", "js", "sql", "lsp",
                        "diff"}))
    return AutoTune{0.2, "high"};
  if (any_inside(text, {"придумай", "напиши текст", "идея", "сценар", "стих", "story", "brainstorm", "creative"}))
    return AutoTune{0.9, "low"};
  if (any_inside(text, {"план", "архитектур", "анализ", "исследуй", "почему", "разбер"})) return AutoTune{0.6, "high"};
  return AutoTune{0.6, "medium"};
}

}  // namespace qyx::context
