/*
 * Gathers artifact entries from recent chat activity into one bounded list. collect_recent_terms
 * walks the tool events, then the messages, both from the newest back, and passes the texts it
 * accepts to add_unique_terms, which drops repeats and trims.
 */
#include "runner/recent_terms.hpp"

#include "common/core/strings.hpp"
#include "context/artifacts.hpp"

namespace qyx::runner {

using nlohmann::json;

void add_unique_terms(std::vector<std::string>& ledger, std::string_view text) {
  for (auto& entry : context::unescape_tool_text(text)) {
    bool present = false;
    for (const auto& e : ledger)
      if (core::iequals(e, entry)) {
        present = true;
        break;
      }
    // Entries already pushed from this same text are compared too, so a repeat within one text is
    // dropped.
    if (!present) ledger.push_back(std::move(entry));
  }
  // With 83 entries the first 3 go.
  if (ledger.size() > kLedgerMax) ledger.erase(ledger.begin(), ledger.end() - static_cast<std::ptrdiff_t>(kLedgerMax));
}

std::vector<std::string> collect_recent_terms(std::vector<std::string> ledger, const std::vector<json>& tool_events,
                                              const std::vector<store::Message>& messages) {
  std::size_t seen = 0;
  // Skipped events count toward the 60 as well.
  for (auto it = tool_events.rbegin(); it != tool_events.rend() && seen < 60; ++it, ++seen) {
    if (!it->is_object()) continue;
    const auto kind = it->find("kind");
    if (kind == it->end() || !kind->is_string()) continue;
    const char* key = *kind == "call" ? "arguments" : *kind == "result" ? "preview" : nullptr;
    if (!key) continue;
    const auto v = it->find(key);
    // The type test comes first because get_ref throws on a value that is not a string.
    if (v != it->end() && v->is_string()) add_unique_terms(ledger, v->get_ref<const std::string&>());
  }
  seen = 0;
  for (auto it = messages.rbegin(); it != messages.rend() && seen < 14; ++it, ++seen)
    if (it->role == "user" || it->role == "assistant") add_unique_terms(ledger, it->content);
  return ledger;
}

}  // namespace qyx::runner
