/*
 * Answers two yes-or-no questions about a prompt by looking for fixed word stems in its
 * lower-cased text. Both tests go through contains_any and keep no state, so they can run in any
 * order. In the first, later checks can override earlier ones; in the second, one word list vetoes
 * the other.
 */
#include "runner/prompt_classify.hpp"

#include <string>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::runner {

namespace {

constexpr std::string_view kQuestionOpeners[] = {"что ", "что такое", "как ", "почему", "зачем", "сколько", "кто ", "где "};

// These count even in a question, unlike kWorkWords: "как исправить сервер?" holds "исправ" and
// gives true.
constexpr std::string_view kActionWords[] = {
    "нарису", "исправ", "провер",    "реализ",   "сделай",  "создай",   "переделай", "проанализируй", "настрой", "подключ",
    "миграц", "build",  "fix",       "implement", "refactor", "analyze", "generate",  "сгенерируй",    "сохрани", "удали",
};

constexpr std::string_view kWorkWords[] = {
    "autocad", "dwg",      "dxf",     "черт",   "план",     "стен",      "комнат",   "двер",     "окн",
    "проём",   "проем",    "спецификац", "нарису", "исправ", "провер",    "реализ",   "рефактор", "баг",
    "тест",    "код",      "файл",    "mcp",    "сервер",   "проект",    "архитект", "разработ", "сделай",
    "создай",  "переделай", "проанализируй", "исследуй", "настрой", "подключ", "миграц", "build", "fix",
    "implement", "project", "analyze", "refactor",
};

// The trailing space in "курс " and "current " keeps them from matching "курсор" or "currently".
constexpr std::string_view kFreshWords[] = {
    "новост",    "погод",  "курс ",   "цена",   "стоимость",  "последн",   "сегодня",          "сейчас",  "актуальн",
    "найди в интернете", "поищи", "поиск в интернете", "что нового", "кто такой", "что такое", "когда выш", "release",
    "latest",    "news",   "weather", "price",  "who is",     "what is",   "current ",         "2025",    "2026",
};

constexpr std::string_view kLocalWords[] = {
    "выполни",   "запусти",    "создай файл", "запиши",    "прочитай", "отредактируй", "edit_file", "write_file", "read_file",
    "run_command", "local_exec", "git status", "git_status", "todo_write", "mcp_",     "spec_",        "проверь сборку",
};

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  for (auto w : words)
    if (core::contains(text, w)) return true;
  return false;
}

}  // namespace

// "как работает сервер" opens with "как ", so its work word "сервер" is ignored and the result is
// false; "покажи сервер" is no question and gives true.
bool classify_prompt_complexity(std::string_view prompt, std::size_t images) {
  const std::string_view t = core::trim_unicode(prompt);
  const std::string low = core::unicode_lower(t);
  bool question = t.ends_with('?');
  for (auto o : kQuestionOpeners) question = question || low.starts_with(o);
  bool pm = contains_any(low, kActionWords);
  if (images > 0 || core::utf8_length(t) > 320) pm = true;
  if (!question && contains_any(low, kWorkWords)) pm = true;
  if (core::contains(low, "/project") || core::contains(low, "project manager")) pm = true;
  // Tested last and returned at once, so it wins over images, length and "/project".
  if (core::contains(low, "/simple") || core::contains(low, "просто ответь")) return false;
  return pm;
}

bool detect_prompt_intents(std::string_view prompt) {
  const std::string low = core::unicode_lower(prompt);
  // "погода сегодня" gives true; "запиши погоду" also holds the local word "запиши" and gives
  // false.
  return contains_any(low, kFreshWords) && !contains_any(low, kLocalWords);
}

}  // namespace qyx::runner
