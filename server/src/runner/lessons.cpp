/*
 * Turns failed tool results into stored project lessons and picks the lessons that suit a new
 * prompt. Learning scans the events from the newest back and skips failures whose tool and rule
 * text are already known. Selection adds up points for the tool name, shared words, subject area
 * and past hits, then renders the best scorers as a text block. The two halves meet only in the
 * lesson records, whose rule text is written by one and matched by the other.
 */
#include "runner/lessons.hpp"

#include <algorithm>
#include <set>

#include <unicode/uchar.h>

#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::runner {

using nlohmann::json;

namespace {

constexpr const char* kRuleTail =
    ". Перед следующим вызовом проверь аргументы и состояние окружения; не повторяй тот же вызов без изменений.";

// A subject area: the bonus is given once when the prompt contains one of prompt_words and the
// rule one of rule_words. Words are matched as substrings of lowercased text, so entries must be
// lowercase and may be stems, as "подпис" is for longer forms.
struct Domain {
  std::vector<std::string_view> prompt_words, rule_words;
  std::int32_t bonus;
};

const std::vector<Domain>& domains() {
  static const std::vector<Domain> d = {
      {{"docx", "word", "ворд", "документ", "договор", "тз", "акт", "pdf", "подпис", "xlsx", "excel"},
       {"docx", "word", "абзац", "подпис", "pdf", "документ", "таблиц"},
       10},
      {{"tekla", "текл", "модель", "стерж", "vevizar"},
       {"tekla", "текл", "модель", "стерж", "beam", "vevizar", "solid", "volume", "weight"},
       10},
      {{"сервер", "порт", "портал", "docker", "ssh", "sftp", "windows", "linux", "служб"},
       {"powershell", "порт", "сервер", "docker", "служб", "ssh", "реестр", "process"},
       6},
  };
  return d;
}

bool any_in(const std::string& text, const std::vector<std::string_view>& words) {
  for (auto w : words)
    if (core::contains(text, w)) return true;
  return false;
}

bool is_alphanumeric(char32_t cp) { return u_isalnum(static_cast<UChar32>(cp)) != 0; }

// Segments of letters and digits (Unicode), split at every other character.
std::vector<std::string_view> alnum_segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) out.push_back(text.substr(start, end - start));
  };
  while (i < text.size()) {
    const std::size_t at = i;
    const auto cp = core::decode_utf8(text, i);
    // Bytes that do not decode end a segment just as punctuation does. The segment closes before
    // the character, at the saved offset, and the next one starts after it.
    if (!cp || !is_alphanumeric(*cp)) {
      flush(at);
      start = i;
    }
  }
  flush(text.size());
  return out;
}

std::string lesson_key(std::string_view tool, std::string_view rule) {
  return std::string(tool) + "|" + std::string(rule);
}

}  // namespace

std::size_t learn_lessons_from_failures(const std::string& project_path, const std::vector<json>& tool_events) {
  std::size_t added = 0;
  agent::update_lessons(project_path, [&](std::vector<agent::Lesson>& lessons) {
    // Seeded from the stored lessons, so a failure learned in an earlier turn is not added again,
    // and extended below so that repeats within this turn are skipped too.
    std::set<std::string> keys;
    std::set<std::string> ids;
    for (const auto& l : lessons) {
      keys.insert(lesson_key(l.tool, l.rule));
      ids.insert(l.id);
    }
    std::size_t seen = 0;
    // seen advances in the loop header, so events skipped by continue also use up the 120; it
    // limits how far back the scan goes, not the number of failures.
    for (auto it = tool_events.rbegin(); it != tool_events.rend() && seen < 120 && added < kMaxLearnedPerTurn;
         ++it, ++seen) {
      const json& ev = *it;
      if (!ev.is_object() || core::string_member(ev, "kind") != "result") continue;
      const auto ok = ev.find("ok");
      // Only an explicit boolean false counts as a failure; a result with ok absent or of another
      // type is passed over.
      if (ok == ev.end() || !ok->is_boolean() || ok->get<bool>()) continue;
      const auto name = ev.find("name");
      const std::string tool = name != ev.end() && name->is_string() ? name->get<std::string>() : "tool";
      const std::string preview(core::utf8_prefix(core::string_member(ev, "preview"), 220));
      // The preview is part of the rule and so of the key: one tool failing with two different
      // messages gives two lessons, while messages that differ only after the first 220 characters
      // give one.
      std::string rule = tool + " падал: " + preview + kRuleTail;
      if (!keys.insert(lesson_key(tool, rule)).second) continue;
      // The next free "autoN": a count-based number may already be taken.
      std::size_t n = lessons.size() + 1;
      while (ids.contains("auto" + std::to_string(n))) ++n;
      std::string id = "auto" + std::to_string(n);
      ids.insert(id);
      lessons.push_back(agent::Lesson{std::move(id), tool, "", std::move(rule), 1});
      ++added;
    }
    return added > 0;
  });
  return added;
}

// A prompt "check docx file" against a lesson with tool "docx", rule "docx failed" and one hit
// scores 6 for the tool name, 1 for the shared word, 10 for the document area and 1 for the hit,
// 18 in all.
std::int32_t score_lesson_for_prompt(std::string_view prompt, const agent::Lesson& lesson) {
  const std::string p = core::unicode_lower(prompt);
  const std::string r = core::unicode_lower(lesson.rule);
  const std::string t = core::unicode_lower(lesson.tool);
  std::int32_t score = !t.empty() && core::contains(p, t) ? 6 : 0;
  // The length is in bytes: four Latin letters qualify, and so do two Cyrillic ones. A word
  // repeated in the prompt scores each time.
  for (auto seg : alnum_segments(p))
    if (seg.size() >= 4 && core::contains(r, seg)) ++score;
  for (const auto& d : domains())
    if (any_in(p, d.prompt_words) && any_in(r, d.rule_words)) score += d.bonus;
  // Capped at 5, so past hits alone weigh less than a tool name or a subject match.
  score += static_cast<std::int32_t>(std::min<std::uint64_t>(lesson.hits, 5));
  return score;
}

std::vector<ScoredLesson> score_lessons_for_prompt(std::string_view prompt, const std::vector<agent::Lesson>& lessons) {
  std::vector<ScoredLesson> out;
  for (const auto& l : lessons)
    if (const auto s = score_lesson_for_prompt(prompt, l); s > 0) out.push_back({s, l});
  return out;
}

std::string lessons_block(std::string_view prompt, const std::vector<agent::Lesson>& lessons) {
  auto scored = score_lessons_for_prompt(prompt, lessons);
  if (scored.empty()) return {};
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (scored.size() > 6) scored.resize(6);
  std::string out = "## SELF-LEARNED LESSONS (проверяй себя по ним)\n";
  for (const auto& s : scored) {
    out += "- ";
    if (!s.lesson.tool.empty()) out += "[" + s.lesson.tool + "] ";
    out += std::string(core::utf8_prefix(s.lesson.rule, 260)) + "\n";
  }
  out += "- Если ошибка/цикл повторяется: вызови lesson_add(tool=\"...\", pattern=\"regex\", rule=\"...\") — правило "
         "сохранится и будет проверяться в следующих ходах.\n";
  // The cut takes from the end, so with long rules and tool names the closing hint is shortened
  // before the lessons are.
  return std::string(core::utf8_prefix(out, 1900));
}

}  // namespace qyx::runner
