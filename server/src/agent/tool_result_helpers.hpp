// Small shared helpers: tool result wrappers and summaries, the plugin search match, the newest
// lines of a chat's trace file and a snippet list without repeats.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "llm/wire_types.hpp"

namespace qyx::agent {

// {"results": the list}, or the failure text unchanged.
std::expected<nlohmann::json, std::string> wrap_results_list(const std::expected<std::vector<nlohmann::json>, std::string>& outcome);
// {"result": the value}, or the failure text unchanged.
std::expected<nlohmann::json, std::string> wrap_result_value(const std::expected<nlohmann::json, std::string>& outcome);

// {"description", "name"} of each definition's `function`, in order; JSON null where missing.
std::vector<nlohmann::json> tool_summaries(const std::vector<llm::ToolDef>& tools);

// Whether the record's id, name and description, each as compact JSON (null when missing),
// joined by single spaces and lower-cased, contain `query`. The query is not lower-cased.
bool plugin_matches_query(std::string_view query, const nlohmann::json& plugin);

struct JsonlTail {
  std::vector<nlohmann::json> records;  // in file order
  std::string path;                     // the trace file, as text
};

// The JSON values of the last `max_lines` lines of the chat's trace file, read backwards from
// its end so that only those lines are held; blank, unparsable and not-UTF-8 lines count against
// the limit and are skipped. A missing or unreadable file, or a chat id that could name a file
// outside the trace folder (nothing is opened then), gives no records. Never fails; takes no
// lock.
JsonlTail read_jsonl_file(const std::string& chat_id, std::size_t max_lines);

// Appends the first 300 characters of `text` unless they are shorter than 4 bytes or the list
// already holds them (ASCII letters compared without case).
void push_unique_snippet(std::vector<std::string>& snippets, std::string text);

}  // namespace qyx::agent
