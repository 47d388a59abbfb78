// Ranking of one prepared view for one query text (BM25 with fixed bonuses for partial words
// and quoted phrases) and the reply object of a ranked query.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::index {

// One file of a prepared view: its key, layer, lower-cased search text, a copy of its entry and
// the counts of its tokens.
struct PreparedDoc {
  std::string path;
  std::string layer;
  std::string text;
  nlohmann::json entry;
  std::unordered_map<std::string, std::uint32_t> term_freq;
  std::uint64_t token_count = 0;
};

// The tokenised form of one view, shared read-only between queries. Its docs are shared too: a
// view prepared from a previous one holds that view's docs of the entries that did not change.
struct PreparedView {
  std::string indexed_at;
  std::vector<std::shared_ptr<const PreparedDoc>> docs;  // ascending byte order of path
  std::unordered_map<std::string, std::uint32_t> doc_freq;
  double avg_doc_len = 1.0;
};

struct QueryAnalysis {
  std::vector<std::string> terms;  // ascending byte order, unique
  std::vector<std::string> phrases;
  std::vector<std::string> unknown_terms;
};

// Russian lower-case letter -> Latin spelling (33 pairs; "ъ" and "ь" spell as nothing).
extern const std::pair<char32_t, std::string_view> CYRILLIC_TO_LATIN[33];

std::string transliterate_cyrillic(std::string_view word);
QueryAnalysis analyze_query(std::string_view query, const PreparedView& view);

// The match objects of the page [offset, offset + limit) of the hits, and the number of hits.
std::pair<std::vector<nlohmann::json>, std::uint64_t> score_index_matches(const PreparedView& view,
                                                                          std::string_view query,
                                                                          std::uint64_t limit, std::uint64_t offset);

// Copies of the first 5 elements of an array and its length; [] and 0 for anything else.
std::pair<nlohmann::json, std::uint64_t> truncate_json_array(const nlohmann::json& value);

nlohmann::json build_query_response(const std::string& root, const std::string& query, const std::string& layer,
                                    std::uint64_t limit, std::uint64_t offset, std::vector<nlohmann::json> matches,
                                    std::uint64_t total_matches, const std::string& indexed_at,
                                    std::uint64_t total_index, const std::string& source);

}  // namespace qyx::index
