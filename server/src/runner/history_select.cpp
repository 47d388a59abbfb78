/*
 * Cuts stored chat data down to what fits a request. Message selection walks forward from the
 * anchor and drops whole chunks until the token cost fits; tool events become one line per call,
 * matched with their results; long text keeps its head and tail. The functions share no state and
 * leave their input unchanged.
 */
#include "runner/history_select.hpp"

#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "llm/tokenizer.hpp"

namespace qyx::runner {

using nlohmann::json;


HistoryPick select_history_messages(const std::vector<store::Message>& m, std::uint64_t anchor, std::uint64_t budget,
                                    const agent::TokenCounter& count_in) {
  const agent::TokenCounter count = count_in ? count_in : agent::TokenCounter(llm::count_tokens);
  const std::size_t n = m.size();
  // n means no user message was found, and then no index matches it.
  std::size_t last_user = n;
  for (std::size_t i = n; i-- > 0;)
    if (m[i].role == "user") {
      last_user = i;
      break;
    }
  auto text = [&](std::size_t i) -> const std::string& {
    return i == last_user && m[i].sent_content ? *m[i].sent_content : m[i].content;
  };
  auto cost = [&](std::size_t i) { return count(m[i].role) + count(text(i)) + 4; };

  std::size_t s = anchor > n ? n : static_cast<std::size_t>(anchor);
  if (s < n) {
    std::uint64_t total = 0;
    for (std::size_t i = s; i < n; ++i) total += cost(i);
    // With four messages costing 50 each (user, assistant, user, assistant) and a budget of 120,
    // the first pair goes, 200 falls to 100 and s ends at 2. The s + 2 < n bound can stop the loop
    // while the total is still over budget.
    while (total > budget && s + 2 < n) {
      // The chunk's head, then its non-user followers; the next user message stays.
      auto drop = [&](std::size_t i) {
        const std::uint64_t c = cost(i);
        // Clamped at zero because the unsigned total would otherwise wrap to a huge value and keep
        // the loop dropping.
        total = total > c ? total - c : 0;
      };
      drop(s);
      ++s;
      while (s + 2 < n && m[s].role != "user") {
        drop(s);
        ++s;
      }
    }
  }
  HistoryPick out;
  out.start = s;
  for (std::size_t i = s; i < n; ++i)
    if (m[i].role != "compact" && m[i].role != "reasoning") out.items.push_back({m[i].role, text(i)});
  return out;
}

std::string render_tool_history(const std::vector<json>& events) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json& ev = events[i];
    if (core::string_member(ev, "kind") != "call") continue;
    std::string name = core::string_member(ev, "name");
    const bool named = ev.is_object() && ev.contains("name") && ev["name"].is_string();
    if (!named) name = "tool";
    const std::string args = core::string_member(ev, "arguments");
    const std::string id = core::string_member(ev, "id");
    std::string preview;
    // The search runs only forward from the call and stops at the first match; a call without a
    // result gets an empty preview.
    for (std::size_t j = i + 1; j < events.size(); ++j) {
      const json& r = events[j];
      if (core::string_member(r, "kind") != "result") continue;
      const bool same = !id.empty() ? core::string_member(r, "id") == id : core::string_member(r, "name") == name;
      if (!same) continue;
      preview = core::string_member(r, "preview");
      break;
    }
    lines.push_back("- " + name + "(" + std::string(core::utf8_prefix(args, 200)) + ") => " +
                    std::string(core::utf8_prefix(preview, 600)));
  }
  std::string out;
  for (std::size_t i = lines.size() > 6 ? lines.size() - 6 : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  // Arguments and previews fill at most 4800 characters over six lines, so only very long tool
  // names reach this limit. The note is added on top of the 6000.
  if (core::utf8_length(out) > 6000) out = std::string(core::utf8_prefix(out, 6000)) + "\n…[история тулов обрезана]";
  return out;
}

std::string clip_compact_input(std::string_view text) {
  const std::string_view t = core::trim_unicode(text);
  // A text of 1201 characters loses 101 from its middle, since 700 and 400 are kept.
  if (core::utf8_length(t) <= 1200) return std::string(t);
  return std::string(core::utf8_prefix(t, 700)) + "\n…\n" + std::string(core::utf8_suffix(t, 400));
}

}  // namespace qyx::runner
