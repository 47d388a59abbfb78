// The token-budget trim of a conversation.
#include "agent/trim_messages.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"

namespace qyx::agent {

namespace {

constexpr std::uint64_t kMessageOverhead = 4;
// A summary squeezed below this says nothing useful: it is left out instead.
constexpr std::uint64_t kMinSummaryTokens = 48;
// At most this much of a budget that a cut result fills goes to the summary instead.
constexpr std::uint64_t kSummaryShare = 512;
// A cut result keeps at least this much of its head.
constexpr std::uint64_t kMinResultTokens = 320;
constexpr std::string_view kSummaryOpen = "<compacted-summary>\n";
constexpr std::string_view kSummaryClose = "\n</compacted-summary>";
constexpr std::string_view kResumeHead = "[[RESUME]]";
constexpr std::string_view kSavedFileLine = "- файл: '";
constexpr std::string_view kSavedHeaderEnd = "Ниже — начало и конец.\n\n";
constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

const std::string* text_member(const llm::LlmMessage& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}
const std::string* text_content(const llm::LlmMessage& m) { return text_member(m, "content"); }

bool is_role(const llm::LlmMessage& m, std::string_view role) {
  const std::string* r = text_member(m, "role");
  return r && *r == role;
}

const nlohmann::json* tool_calls_of(const llm::LlmMessage& m) {
  if (!is_role(m, "assistant")) return nullptr;
  auto it = m.find("tool_calls");
  return it != m.end() && it->is_array() && !it->empty() ? &*it : nullptr;
}

bool is_summary(const llm::LlmMessage& m) {
  const std::string* text = text_content(m);
  return is_role(m, "user") && text && text->starts_with(kSummaryOpen);
}

// The user's own words: not a summary the trim wrote, not the note a resumed turn adds.
bool is_request(const llm::LlmMessage& m) {
  if (!is_role(m, "user") || is_summary(m)) return false;
  const std::string* text = text_content(m);
  return !(text && text->starts_with(kResumeHead));
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// What a dropped message tells the digest: its text (a summary without its tags, so the tags
// are not taken for a path) and the calls it made.
void digest_texts(const llm::LlmMessage& m, std::vector<std::string>& out) {
  if (const std::string* text = text_content(m)) {
    std::string_view t = *text;
    if (is_summary(m)) {
      t.remove_prefix(kSummaryOpen.size());
      if (t.ends_with(kSummaryClose)) t.remove_suffix(kSummaryClose.size());
    }
    if (!t.empty()) out.emplace_back(t);
  }
  if (const nlohmann::json* calls = tool_calls_of(m))
    for (const auto& c : *calls) {
      const auto fn = c.is_object() ? c.find("function") : c.end();
      if (fn == c.end() || !fn->is_object()) continue;
      const std::string* name = text_member(*fn, "name");
      const std::string* args = text_member(*fn, "arguments");
      if (name) out.push_back(*name + (args ? " " + *args : std::string()));
    }
}

// The text after `marker` up to the next apostrophe, when the marker is found at all.
std::string quoted_after(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = text.substr(at + marker.size());
  const auto end = rest.find('\'');
  return end == std::string_view::npos ? std::string() : std::string(rest.substr(0, end));
}

// The text's head within `target` tokens, followed by the note of what was cut: the file a saved
// output names in its header, and the size of the whole text. A text cut before is cut again
// from its head, its note saying what the first cut said of the whole.
std::string cut_to_fit(std::string_view text, std::uint64_t target, const TokenCounter& count) {
  std::size_t total = core::utf8_length(text);
  std::string file = quoted_after(text.substr(0, 400), kSavedFileLine);
  const std::string earlier = "\n" + std::string(kTrimCutMark) + "показано ";
  if (const auto at = text.rfind(earlier); at != std::string_view::npos) {
    const std::string_view note = text.substr(at);
    constexpr std::string_view kOf = " из ";
    if (const auto of = note.find(kOf); of != std::string_view::npos) {
      const std::string_view figure = note.substr(of + kOf.size());
      total = core::parse_unsigned(figure.substr(0, figure.find(' ')), UINT64_MAX, false).value_or(total);
    }
    if (file.empty()) file = quoted_after(note, "полный вывод: '");
    text = text.substr(0, at);
  }
  // A result's insights go before its own text: they sort ahead of it ("enrich" before "text"),
  // and a head cut of both kept the insights and none of the file the model asked for.
  std::string without_insights;
  if (!text.empty() && text.front() == '{') {
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_object() && v.size() > 1 && v.contains("enrich")) {
      v.erase("enrich");
      without_insights = core::json_compact(v);
      text = without_insights;
    }
  }
  // The note names the saved file: the room of its header goes to the output itself.
  if (const auto body = text.find(kSavedHeaderEnd); !file.empty() && body != std::string_view::npos && body < 2000)
    text.remove_prefix(body + kSavedHeaderEnd.size());
  auto note = [&](std::size_t shown) {
    std::string s = "\n" + std::string(kTrimCutMark) + "показано " + std::to_string(shown) + " из " +
                    std::to_string(total) + " симв";
    if (!file.empty()) s += "; полный вывод: '" + file + "', читай его по частям";
    return s + "]…";
  };
  const std::uint64_t note_tokens = count(note(total));
  const std::size_t length = core::utf8_length(text);
  const std::uint64_t whole = count(text);
  if (target <= note_tokens || whole == 0) return note(0).substr(1);
  const std::uint64_t head_tokens = target - note_tokens;
  // Characters per token of this text guess the cut; each miss shortens it a tenth.
  std::size_t chars = static_cast<std::size_t>(static_cast<double>(length) * static_cast<double>(head_tokens) /
                                               static_cast<double>(whole));
  chars = std::min(chars, length);
  for (int i = 0; i < 40 && chars > 0; ++i) {
    if (count(core::utf8_prefix(text, chars)) <= head_tokens) break;
    chars = chars * 9 / 10;
  }
  return std::string(core::utf8_prefix(text, chars)) + note(chars);
}

}  // namespace

std::uint64_t message_tokens(const llm::LlmMessage& m, const TokenCounter& count) {
  const std::string* text = text_content(m);
  std::uint64_t sum = count(text ? std::string_view(*text) : std::string_view());
  if (const std::string* reasoning = text_member(m, "reasoning_content")) sum = add(sum, count(*reasoning));
  if (const nlohmann::json* calls = tool_calls_of(m))
    for (const auto& c : *calls) {
      const auto fn = c.is_object() ? c.find("function") : c.end();
      if (fn == c.end() || !fn->is_object()) continue;
      if (const std::string* name = text_member(*fn, "name")) sum = add(sum, count(*name));
      if (const std::string* args = text_member(*fn, "arguments")) sum = add(sum, count(*args));
    }
  return sum;
}

void trim_messages_to_budget(std::vector<llm::LlmMessage>& messages, std::uint64_t budget, const TokenCounter& count,
                             const DroppedHistoryDigest& digest) {
  const std::size_t n = messages.size();
  if (n == 0) return;
  const bool sys = is_role(messages[0], "system");
  const std::size_t first = sys ? 1 : 0;
  auto cost = [&](const llm::LlmMessage& m) { return add(message_tokens(m, count), kMessageOverhead); };

  std::size_t request = kNoIndex;
  for (std::size_t i = n; i-- > first;)
    if (is_request(messages[i])) {
      request = i;
      break;
    }
  // The newest round: from the last assistant message with tool calls after the request.
  std::size_t tail = n;
  const std::size_t round_floor = request == kNoIndex ? first : request + 1;
  for (std::size_t i = n; i-- > round_floor;)
    if (tool_calls_of(messages[i])) {
      tail = i;
      break;
    }
  if (tail == n && request != n - 1 && n > first) tail = n - 1;

  std::vector<bool> keep(n, false);
  std::uint64_t used = sys ? cost(messages[0]) : 0;
  for (std::size_t i = tail; i < n; ++i) {
    keep[i] = true;
    used = add(used, cost(messages[i]));
  }
  if (request != kNoIndex) {
    keep[request] = true;
    used = add(used, cost(messages[request]));
  }

  // Over the budget with only what must stay: the newest results (or the newest message) are
  // cut, the largest first. The user's own words are sent as they are.
  // A cut leaves a little room for the summary of what is dropped around it.
  bool drops = false;
  for (std::size_t i = 1; i < n && !drops; ++i) drops = !keep[i];
  const std::uint64_t cut_budget = drops && digest ? budget - std::min(budget / 8, kSummaryShare) : budget;
  auto cut_message = [&](std::size_t i) {
    if (used <= cut_budget) return;
    const std::string* text = text_content(messages[i]);
    if (!text) return;
    const std::uint64_t before = message_tokens(messages[i], count);
    const std::uint64_t over = used - cut_budget;
    // A head too short to read is no use: the last resort of the round narrows its tools instead.
    const std::uint64_t target = std::max(before > over ? before - over : 0, std::min(before, kMinResultTokens));
    std::string cut = cut_to_fit(*text, target, count);
    if (cut.size() >= text->size()) return;
    messages[i]["content"] = std::move(cut);
    used = add(used - before, message_tokens(messages[i], count));
  };
  if (used > cut_budget) {
    std::vector<std::size_t> results;
    for (std::size_t i = tail; i < n; ++i)
      if (!tool_calls_of(messages[i])) results.push_back(i);
    std::stable_sort(results.begin(), results.end(), [&](std::size_t a, std::size_t b) {
      return message_tokens(messages[a], count) > message_tokens(messages[b], count);
    });
    for (std::size_t i : results) cut_message(i);
  }

  // The rest, newest first, whole rounds at a time: the turn's earlier rounds, then the history
  // before the request, which starts at a user message.
  const std::uint64_t room = budget > used ? budget - used : 0;
  const std::size_t rounds_from = request == kNoIndex ? first : request + 1;
  auto unit_start = [&](std::size_t i, std::size_t floor) {
    if (!is_role(messages[i], "tool")) return i;
    std::size_t j = i;
    while (j > floor && is_role(messages[j - 1], "tool")) --j;
    return j > floor && tool_calls_of(messages[j - 1]) ? j - 1 : j;
  };
  auto select = [&](std::uint64_t allowance) {
    std::vector<bool> chosen(n, false);
    std::uint64_t spent = 0;
    bool whole = true;
    auto walk = [&](std::size_t from, std::size_t to) {  // [from, to), newest first
      std::size_t i = to;
      while (whole && i > from) {
        const std::size_t s = unit_start(i - 1, from);
        std::uint64_t c = 0;
        for (std::size_t k = s; k < i; ++k) c = add(c, cost(messages[k]));
        if (add(spent, c) > allowance) {
          whole = false;
          break;
        }
        spent = add(spent, c);
        for (std::size_t k = s; k < i; ++k) chosen[k] = true;
        i = s;
      }
    };
    walk(rounds_from, tail);
    if (request != kNoIndex) {
      walk(first, request);
      // The kept history begins with a user message.
      std::size_t k = first;
      while (k < request && !chosen[k]) ++k;
      for (; k < request && !is_role(messages[k], "user"); ++k) chosen[k] = false;
    }
    return chosen;
  };
  auto dropped_texts = [&](const std::vector<bool>& chosen) {
    std::vector<std::string> texts;
    for (std::size_t i = 1; i < n; ++i)
      if (!keep[i] && !chosen[i]) digest_texts(messages[i], texts);
    return texts;
  };
  auto chosen_cost = [&](const std::vector<bool>& chosen) {
    std::uint64_t c = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (chosen[i]) c = add(c, cost(messages[i]));
    return c;
  };
  auto summary_of = [&](const std::vector<std::string>& texts) {
    const std::string d = texts.empty() || !digest ? std::string() : digest(texts);
    return core::trim_unicode(d).empty() ? std::string() : std::string(kSummaryOpen) + d + std::string(kSummaryClose);
  };
  auto summary_cost = [&](const std::string& s) { return s.empty() ? 0 : add(count(s), kMessageOverhead); };

  std::vector<bool> chosen = select(room);
  std::string summary = summary_of(dropped_texts(chosen));
  if (!summary.empty() && add(chosen_cost(chosen), summary_cost(summary)) > room) {
    // The summary takes its room from the oldest rounds kept, which it then covers too.
    std::vector<bool> fewer = select(room > summary_cost(summary) ? room - summary_cost(summary) : 0);
    if (fewer != chosen) summary = summary_of(dropped_texts(fewer));
    chosen = std::move(fewer);
    const std::uint64_t spent = chosen_cost(chosen);
    const std::uint64_t left = room > spent ? room - spent : 0;
    if (summary_cost(summary) > left) {
      if (left < kMinSummaryTokens + kMessageOverhead) {
        summary.clear();
      } else {
        std::string d = summary.substr(kSummaryOpen.size(), summary.size() - kSummaryOpen.size() - kSummaryClose.size());
        const std::uint64_t frame = count(std::string(kSummaryOpen) + std::string(kSummaryClose)) + kMessageOverhead;
        summary = std::string(kSummaryOpen) + cut_to_fit(d, left > frame ? left - frame : 0, count) +
                  std::string(kSummaryClose);
      }
    }
  }

  std::vector<llm::LlmMessage> out;
  out.reserve(n + 1);
  if (sys) out.push_back(std::move(messages[0]));
  if (!summary.empty()) out.push_back(nlohmann::json{{"role", "user"}, {"content", std::move(summary)}});
  for (std::size_t i = first; i < n; ++i)
    if (keep[i] || chosen[i]) out.push_back(std::move(messages[i]));
  messages = std::move(out);
}

}  // namespace qyx::agent
