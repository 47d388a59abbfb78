// Ranking of one prepared view for one query text (BM25 with fixed bonuses for partial words
// and quoted phrases) and the reply object of a ranked query.
#pragma once
#include <cstdint>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::index {

// One file of a prepared view: its key, layer, lower-cased search text, what a match copies of
// its entry and the counts of its tokens. Shared between the views of one project (a view made
// after an update holds the docs of the entries that did not change).
struct PreparedDoc {
  std::string path;
  std::string layer;  // the entry's "layer" when a string, else empty
  bool layer_is_string = false;
  // The entry's members a reply or the search text reads (dependents, deps, doc, ext, imports,
  // keywords, symbols; null when absent) as one JSON object text; empty when the entry is no
  // object. Two docs of equal path, layer and entry text are the same doc. (A doc read from a
  // token file keeps only what a match copies: no keywords, a long array's first 5 elements
  // and its length as "<key>_count".)
  std::string entry;
  std::string text;
  struct Token {
    std::uint32_t offset, size, count;  // in `tokens`
  };
  std::string tokens;  // the distinct tokens one after another
  std::vector<Token> token_list;
  std::uint64_t token_count = 0;

  std::string_view token(const Token& t) const { return std::string_view(tokens).substr(t.offset, t.size); }
  // The count of `token` (0 when the doc has none).
  std::uint32_t term_freq(std::string_view token) const;
};

// The docs of one layer and their tokens inverted: for each distinct token, the docs that hold
// it with their counts. A view made after an update shares the segments of the layers it left.
struct ViewSegment {
  std::string name;
  std::vector<std::shared_ptr<const PreparedDoc>> docs;  // ascending byte order of path
  std::unordered_map<std::string_view, std::uint32_t> ids;  // token -> its number (viewing the docs' tokens)
  // A segment read from a layer's token file numbers its tokens in ascending byte order, found
  // here by a binary search instead of `ids` (viewing `held`, the tokens one after another);
  // `source` names that file, by which a later view takes the segment over. Its docs hold no
  // token lists (none is taken over into a segment made of docs) and no text but `texts`.
  std::vector<std::string_view> sorted;
  std::shared_ptr<const std::string> held;
  std::string source;
  // The number of `token`, when the segment holds it.
  std::optional<std::uint32_t> id_of(std::string_view token) const;
  std::vector<std::uint32_t> doc_freq;                      // by number
  std::vector<std::uint32_t> starts;                        // postings of number k: [starts[k], starts[k+1])
  std::vector<std::pair<std::uint32_t, std::uint32_t>> postings;  // (doc, count)
  std::uint64_t tokens = 0;
  // The docs' texts one after another, each followed by a NUL: one search finds every doc that
  // holds a text without that byte. Doc d's text starts at text_starts[d].
  std::string texts;
  std::vector<std::uint32_t> text_starts;  // one more than docs: the end
  std::string_view text_of(std::uint32_t d) const {
    return std::string_view(texts).substr(text_starts[d], text_starts[d + 1] - text_starts[d] - 1);
  }
  // The docs whose text holds `needle` (NUL-free), ascending.
  template <class F>
  void for_docs_holding(std::string_view needle, F&& each) const;
};
template <class F>
void ViewSegment::for_docs_holding(std::string_view needle, F&& each) const {
  std::size_t pos = 0;
  while (pos < texts.size()) {
    const std::size_t at = needle.empty() ? pos : texts.find(needle, pos);
    if (at == std::string::npos) return;
    const auto d = static_cast<std::uint32_t>(
        std::upper_bound(text_starts.begin(), text_starts.end(), static_cast<std::uint32_t>(at)) - text_starts.begin() - 1);
    each(d);
    pos = text_starts[d + 1];
  }
}

std::shared_ptr<const ViewSegment> make_view_segment(std::string name,
                                                     std::vector<std::shared_ptr<const PreparedDoc>> docs);

// The tokenised form of one view, shared read-only between queries: segments whose paths are
// disjoint.
struct PreparedView {
  std::string indexed_at;
  std::vector<std::shared_ptr<const ViewSegment>> segments;
  std::uint64_t doc_count = 0;
  double avg_doc_len = 1.0;

  // The number of docs that hold `token`.
  std::uint64_t doc_freq(std::string_view token) const;
  // Every doc, in ascending byte order of path.
  std::vector<const PreparedDoc*> docs_in_path_order() const;
};
std::shared_ptr<const PreparedView> make_prepared_view(std::string indexed_at,
                                                       std::vector<std::shared_ptr<const ViewSegment>> segments);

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
