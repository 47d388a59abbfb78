// Hand-off notes of a project (<project>/.qyx/handoff/<stamp>-<slug>.md): what an agent that
// stops leaves for the one that continues, recorded as its latest note in the agent registry.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace qyx::workflow {

// The title lower-cased, its first 120 characters reduced to ASCII letters and digits with
// white space, "-" and "_" as single dashes; at most 40 characters, "handoff" when nothing stays.
std::string handoff_slug(std::string_view title);

struct HandoffNote {
  std::string title, done, next_steps, files, dont_touch, agent;
};

// Writes the note (local time in its name and text) and records it in the registry under the
// registry lock. A failed registry save keeps the success answer with `registry_error`.
std::expected<nlohmann::json, std::string> handoff_write(std::string_view project, const HandoffNote& note);

// The newest `n` notes (1..10), oldest first, within 3500 characters spent from the newest.
std::expected<nlohmann::json, std::string> handoff_read(std::string_view project, std::size_t n);

// `n` of handoff_read from its JSON argument: a JSON integer of 0 or more, 0 as 1, at most 10;
// anything else 1.
std::size_t handoff_count(const nlohmann::json* value);

}  // namespace qyx::workflow
