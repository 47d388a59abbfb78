/*
 * Wraps tool outcomes in one-member objects, condenses tool definitions, matches plugin records,
 * reads the end of a trace and collects distinct snippets. The functions do not call each other
 * and keep no state between calls. Those that read JSON members share one lookup that gives null
 * for a missing member, so incomplete records still produce output.
 */
#include "agent/tool_result_helpers.hpp"

#include "common/core/ids.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "ops/tail_lines.hpp"
#include "store/trace.hpp"

namespace qyx::agent {
namespace {

constexpr std::size_t kSnippetChars = 300;
constexpr std::size_t kSnippetMinBytes = 4;

nlohmann::json member_or_null(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

std::expected<nlohmann::json, std::string> wrap_results_list(
    const std::expected<std::vector<nlohmann::json>, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& v : *outcome) list.push_back(v);
  return nlohmann::json{{"results", std::move(list)}};
}

std::expected<nlohmann::json, std::string> wrap_result_value(const std::expected<nlohmann::json, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return nlohmann::json{{"result", *outcome}};
}

std::vector<nlohmann::json> tool_summaries(const std::vector<llm::ToolDef>& tools) {
  std::vector<nlohmann::json> out;
  out.reserve(tools.size());
  for (const auto& def : tools) {
    // The lookups chain: without "function" fn is null, and looking up a member of null gives null
    // again.
    nlohmann::json fn = member_or_null(def, "function");
    out.push_back({{"name", member_or_null(fn, "name")}, {"description", member_or_null(fn, "description")}});
  }
  return out;
}

bool plugin_matches_query(std::string_view query, const nlohmann::json& plugin) {
  std::string joined = core::json_compact(member_or_null(plugin, "id"));
  joined += ' ';
  joined += core::json_compact(member_or_null(plugin, "name"));
  joined += ' ';
  joined += core::json_compact(member_or_null(plugin, "description"));
  // The match runs over JSON text, quotes included: a record with only the id "a" is searched as
  // "a" null null, so the query null finds it.
  return core::unicode_lower(joined).find(query) != std::string::npos;
}

JsonlTail read_jsonl_file(const std::string& chat_id, std::size_t max_lines) {
  JsonlTail out;
  const auto path = store::trace_file_path(chat_id);
  // Set before the checks, so the caller gets the path even when nothing is read.
  out.path = path.string();
  // The id becomes a file name: one that could step out of the trace folder is never opened.
  if (!core::is_safe_id(chat_id) || max_lines == 0) return out;
  out.records = ops::read_last_json(path, max_lines);
  return out;
}

void push_unique_snippet(std::vector<std::string>& snippets, std::string text) {
  // Cutting comes first, so texts that differ only after character 300 count as repeats. The
  // minimum below is in bytes: two Cyrillic letters already reach it.
  text.resize(core::utf8_prefix(text, kSnippetChars).size());
  if (text.size() < kSnippetMinBytes) return;
  for (const auto& have : snippets)
    if (core::iequals(have, text)) return;
  snippets.push_back(std::move(text));
}

}  // namespace qyx::agent
