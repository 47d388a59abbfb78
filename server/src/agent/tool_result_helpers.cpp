#include "agent/tool_result_helpers.hpp"

#include <cstring>

#include "common/core/fs.hpp"
#include "common/core/ids.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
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
  return core::unicode_lower(joined).find(query) != std::string::npos;
}

JsonlTail read_jsonl_file(const std::string& chat_id, std::size_t max_lines) {
  JsonlTail out;
  const auto path = store::trace_file_path(chat_id);
  out.path = path.string();
  // The id becomes a file name: one that could step out of the trace folder is never opened.
  if (!core::is_safe_id(chat_id) || max_lines == 0) return out;
  auto text = core::read_file(path);
  if (!text || !core::is_valid_utf8(*text)) return out;

  // The last max_lines lines, found from the end: a line ends at "\n", a final "\n" starts no
  // further line. A "\r" before the "\n" needs no removal, as the parser skips it as white space.
  std::string_view all = *text;
  std::vector<std::string_view> lines;
  std::size_t end = all.size();
  if (end > 0 && all[end - 1] == '\n') --end;
  if (!all.empty()) {
    while (lines.size() < max_lines) {
      const void* nl = end == 0 ? nullptr : ::memrchr(all.data(), '\n', end);
      std::size_t start = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - all.data()) + 1 : 0;
      lines.push_back(all.substr(start, end - start));
      if (!nl) break;
      end = start - 1;
    }
  }
  out.records.reserve(lines.size());
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (auto v = core::parse_json(*it)) out.records.push_back(std::move(*v));
  return out;
}

void push_unique_snippet(std::vector<std::string>& snippets, std::string text) {
  text.resize(core::utf8_prefix(text, kSnippetChars).size());
  if (text.size() < kSnippetMinBytes) return;
  for (const auto& have : snippets)
    if (core::iequals(have, text)) return;
  snippets.push_back(std::move(text));
}

}  // namespace qyx::agent
