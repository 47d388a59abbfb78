/*
 * Ranks texts against a query by plain word matching. Query and items are lower-cased before the
 * comparison, so case does not matter; the reply carries the texts in their original spelling.
 * With an empty query each score is 0 and the input order remains.
 */
#include "tier2/rerank_tool.hpp"

#include <algorithm>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    // A space may take several bytes, so the scan moves on by its full length. The length test
    // skips the empty words that leading or repeated spaces would give.
    if (const std::size_t n = core::unicode_space_len(text, i); n > 0) {
      if (i > start) out.emplace_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  // The last word has no space after it to close it.
  if (i > start) out.emplace_back(text.substr(start, i - start));
  return out;
}

}  // namespace

json rerank_items(std::string_view query, const json* items) {
  const std::vector<std::string> q = words(core::unicode_lower(query));
  std::vector<std::pair<std::size_t, const std::string*>> scored;
  if (items && items->is_array())
    for (const json& item : *items) {
      if (!item.is_string()) continue;
      const std::string& text = item.get_ref<const std::string&>();
      const std::string lower = core::unicode_lower(text);
      std::size_t score = 0;
      // Each query word adds 0 or 1, however often the item holds it: "red red cat" scores 2 on
      // "Red car", as "red" is asked twice and "cat" is absent.
      for (const auto& w : q) score += core::contains(lower, w);
      // The pointer refers to the string inside `items`, which must stay unchanged until the texts
      // are copied into the reply below.
      scored.emplace_back(score, &text);
    }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json ranked = json::array();
  for (const auto& [score, text] : scored) ranked.push_back(json{{"score", score}, {"text", *text}});
  return json{{"ranked", std::move(ranked)}};
}

std::optional<tools::ArmReply> rerank_tool(const T2Call& call) {
  if (call.name != "rerank") return std::nullopt;
  return tools::ArmReply::done(rerank_items(tools::arg_str(call.args, "query"), json_get(call.args, "items")));
}

}  // namespace qyx::tier2
