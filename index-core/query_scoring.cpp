/*
 * Splits a query into terms and quoted phrases, ranks the docs of a prepared view against them
 * with BM25, and shapes one page of hits into the JSON reply. make_view_segment turns docs into an
 * inverted index plus one joined text, and make_prepared_view gathers such segments with the
 * totals that scoring needs. Scoring reads the postings for known terms and searches the joined
 * text for phrases and for terms no segment knows. Document frequency and average length are taken
 * over the whole view, so scores from different segments compare directly. Views and segments are
 * only read once built, and a query's sums live in local vectors.
 */
#include "index-core/query_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::index {

using nlohmann::json;

// Keys are lower case only, so a letter must be lowered before the lookup. Several letters share a
// spelling (й and ы both give "y") and the two signs give nothing, so the mapping can't be
// reversed.
const std::pair<char32_t, std::string_view> CYRILLIC_TO_LATIN[33] = {
    {U'а', "a"}, {U'б', "b"},  {U'в', "v"},  {U'г', "g"},   {U'д', "d"}, {U'е', "e"},  {U'ё', "e"},
    {U'ж', "zh"}, {U'з', "z"}, {U'и', "i"},  {U'й', "y"},   {U'к', "k"}, {U'л', "l"},  {U'м', "m"},
    {U'н', "n"}, {U'о', "o"},  {U'п', "p"},  {U'р', "r"},   {U'с', "s"}, {U'т', "t"},  {U'у', "u"},
    {U'ф', "f"}, {U'х', "h"},  {U'ц', "c"},  {U'ч', "ch"},  {U'ш', "sh"}, {U'щ', "sch"}, {U'ъ', ""},
    {U'ы', "y"}, {U'ь', ""},   {U'э', "e"},  {U'ю', "yu"},  {U'я', "ya"},
};

namespace {

// The underscore counts as part of a word, so read_file stays one term while read-file splits into
// two.
bool is_word_char(char32_t cp) { return cp == U'_' || core::is_alphanumeric(cp); }

// Returns a string because the lower-case form of one code point may be several.
std::string lower_char(char32_t cp) {
  std::string one;
  core::append_utf8(one, cp);
  return core::unicode_lower(one);
}

}  // namespace

// Works one code point at a time: Щука becomes "schuka". Characters outside the table and
// malformed bytes are copied unchanged, so a word without Cyrillic comes back equal to its input,
// which analyze_query uses to skip a duplicate term. The loop relies on decode_utf8 moving i
// forward on malformed input too.
std::string transliterate_cyrillic(std::string_view word) {
  std::string out;
  std::size_t i = 0;
  while (i < word.size()) {
    const std::size_t start = i;
    auto cp = core::decode_utf8(word, i);
    if (!cp) {
      out.append(word.substr(start, i - start));
      continue;
    }
    const std::string low = lower_char(*cp);
    std::size_t j = 0;
    auto lcp = core::decode_utf8(low, j);
    // A lower-case form of more than one code point is treated as not in the table, and the
    // original bytes are kept.
    const auto* hit = lcp && j == low.size()
                          ? std::find_if(std::begin(CYRILLIC_TO_LATIN), std::end(CYRILLIC_TO_LATIN),
                                         [&](const auto& p) { return p.first == *lcp; })
                          : std::end(CYRILLIC_TO_LATIN);
    if (hit != std::end(CYRILLIC_TO_LATIN))
      out += hit->second;
    else
      out.append(word.substr(start, i - start));
  }
  return out;
}

// The set leaves the terms unique and in byte order, while phrases keep the query's order and may
// repeat. Words inside quotes count as terms too: "Щит api" in quotes gives the terms api, schit
// and щит, and the phrase "щит api".
QueryAnalysis analyze_query(std::string_view query, const PreparedView& view) {
  QueryAnalysis a;
  std::set<std::string> terms;
  auto take_word = [&](std::string_view w) {
    if (w.empty()) return;
    std::string low = core::unicode_lower(w);
    // The limits are in bytes: a single Cyrillic letter (2 bytes) passes, a single Latin one does
    // not, and 31 Cyrillic letters (62 bytes) are dropped.
    if (low.size() < 2 || low.size() > 60) return;
    std::string tr = transliterate_cyrillic(low);
    // The Latin spelling is added beside the original, so щит also finds docs that say schit. It
    // must be compared with low before low is moved away.
    if (tr != low && tr.size() >= 2) terms.insert(std::move(tr));
    terms.insert(std::move(low));
  };
  std::size_t i = 0, word_start = 0;
  while (i < query.size()) {
    const std::size_t start = i;
    auto cp = core::decode_utf8(query, i);
    // A malformed byte ends a word just as a separator does. Separators in a row yield empty
    // words, which take_word ignores.
    if (!cp || !is_word_char(*cp)) {
      take_word(query.substr(word_start, start - word_start));
      word_start = i;
    }
  }
  // The last word has no separator after it to trigger take_word.
  take_word(query.substr(word_start));
  a.terms.assign(terms.begin(), terms.end());

  bool open = false;
  std::string collected;
  // Going byte by byte is enough, since the quote's byte never occurs inside a multi-byte UTF-8
  // character. A quote left open adds no phrase.
  for (char c : query) {
    if (c == '"') {
      if (open) {
        // The trimmed view points into collected, so it has to be copied out before the clear.
        std::string_view t = core::trim_unicode(collected);
        if (!t.empty()) a.phrases.push_back(core::unicode_lower(t));
        collected.clear();
      }
      open = !open;
    } else if (open) {
      collected += c;
    }
  }
  for (const auto& t : a.terms)
    if (view.doc_freq(t) == 0) a.unknown_terms.push_back(t);
  return a;
}

// Keeps the first 5 elements but reports the full length: an array of 7 gives 5 elements and 7.
// Anything but an array gives an empty array and 0.
std::pair<json, std::uint64_t> truncate_json_array(const json& value) {
  if (!value.is_array()) return {json::array(), 0};
  json out = json::array();
  for (std::size_t i = 0; i < value.size() && i < 5; ++i) out.push_back(value[i]);
  return {std::move(out), value.size()};
}

namespace {

// Parses the stored entry again for each hit on the page. A missing field, or an entry that is no
// object, gives null for the copied fields and an empty array with count 0 for the lists.
json match_object(const PreparedDoc& doc, double score) {
  // The entry's text was checked when the doc was made: it parses.
  const json e = doc.entry.empty() ? json() : json::parse(doc.entry, nullptr, false);
  const bool obj = e.is_object();
  auto copy = [&](const char* key) { return obj && e.contains(key) ? e[key] : json(); };
  // A token file's doc keeps a long array's first elements, and its length as "<key>_count".
  auto arr = [&](const char* key) {
    auto out = truncate_json_array(obj && e.contains(key) ? e[key] : json());
    if (obj)
      if (auto n = e.find(std::string(key) + "_count"); n != e.end() && n->is_number_unsigned())
        out.second = n->get<std::uint64_t>();
    return out;
  };
  auto [imports, imports_count] = arr("imports");
  auto [deps, deps_count] = arr("deps");
  auto [dependents, dependents_count] = arr("dependents");
  // The score is rounded to two decimals only here. Ordering uses the full value, so neighbours
  // showing the same score need not be in path order.
  return json{{"path", doc.path},
              {"layer", doc.layer},
              {"score", std::round(score * 100.0) / 100.0},
              {"symbols", copy("symbols")},
              {"doc", copy("doc")},
              {"ext", copy("ext")},
              {"imports", std::move(imports)},
              {"imports_count", imports_count},
              {"deps", std::move(deps)},
              {"deps_count", deps_count},
              {"dependents", std::move(dependents)},
              {"dependents_count", dependents_count}};
}

}  // namespace

// Returns the page and the number of all hits. With phrases, a doc must hold every one of them;
// with terms alone, one known term or one partial match is enough. A query that yields neither,
// such as an empty one or a single Latin letter, matches every doc at 0.1.
std::pair<std::vector<json>, std::uint64_t> score_index_matches(const PreparedView& view, std::string_view query,
                                                                std::uint64_t limit, std::uint64_t offset) {
  const QueryAnalysis a = analyze_query(query, view);
  const double n = static_cast<double>(view.doc_count);
  const double avgdl = view.avg_doc_len;
  std::vector<std::size_t> partial_terms;  // unknown terms of 3 or more characters
  // Stores positions in unknown_terms, not in terms. Length is in characters here, so a two-letter
  // Cyrillic term is left out although it has 4 bytes.
  for (std::size_t k = 0; k < a.unknown_terms.size(); ++k)
    if (core::utf8_length(a.unknown_terms[k]) >= 3) partial_terms.push_back(k);
  const bool match_all = a.terms.empty() && a.phrases.empty();

  // The BM25 sums, term after term in term order (each doc's sum adds its terms in that order).
  std::vector<double> idf(a.terms.size());
  for (std::size_t k = 0; k < a.terms.size(); ++k) {
    const double df = static_cast<double>(view.doc_freq(a.terms[k]));
    // The 1.0 inside the logarithm keeps the weight positive even for a term in every doc. With n
    // = 10, df = 2 gives ln 4.4, about 1.48, and df = 10 gives about 0.05.
    idf[k] = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
  }
  struct SegmentSums {
    std::vector<double> s;
    std::vector<std::uint32_t> touched;
  };
  std::vector<SegmentSums> sums(view.segments.size());
  for (std::size_t g = 0; g < view.segments.size(); ++g) {
    const ViewSegment& seg = *view.segments[g];
    SegmentSums& out = sums[g];
    for (std::size_t k = 0; k < a.terms.size(); ++k) {
      const auto id = seg.id_of(a.terms[k]);
      if (!id) continue;
      // Allocated at the first term this segment knows; a vector still empty later means that no
      // term added anything here.
      if (out.s.empty()) out.s.assign(seg.docs.size(), 0.0);
      for (std::uint32_t p = seg.starts[*id]; p < seg.starts[*id + 1]; ++p) {
        const auto [d, count] = seg.postings[p];
        const double tf = static_cast<double>(count);
        const double dl = static_cast<double>(seg.docs[d]->token_count);
        // A sum still at zero marks the first visit, which keeps each doc in touched once. This
        // depends on every posting adding more than zero.
        if (out.s[d] == 0.0) out.touched.push_back(d);
        // BM25 with k1 = 1.2 and b = 0.75. In a doc of average length one occurrence gives exactly
        // idf and three give about 1.57 idf; longer docs get less.
        out.s[d] = out.s[d] + (tf * 2.2 * idf[k]) / (tf + (dl / avgdl * 0.75 + 0.25) * 1.2);
      }
    }
  }

  struct Hit {
    double score;
    const PreparedDoc* doc;
  };
  std::vector<Hit> hits;
  // Doc texts are joined with a NUL after each, so a phrase containing a NUL could match across
  // two docs. Such a query takes every doc as a candidate and leaves the decision to the per-doc
  // check.
  const bool phrase_searchable = !a.phrases.empty() && a.phrases.front().find('\0') == std::string::npos;
  for (std::size_t g = 0; g < view.segments.size(); ++g) {
    const ViewSegment& seg = *view.segments[g];
    const SegmentSums& sum = sums[g];
    // How many partial terms each doc's text holds: each adds 0.8, in turn.
    std::vector<std::uint32_t> partial(partial_terms.empty() ? 0 : seg.docs.size());
    std::vector<std::uint32_t> candidates;
    // A term that is no token anywhere may still be part of one: "pars" matches a text with
    // "parser".
    for (std::size_t k : partial_terms)
      seg.for_docs_holding(a.unknown_terms[k], [&](std::uint32_t d) {
        // The count is kept in any case, but with phrases the candidates come from the phrase
        // search instead.
        if (partial[d]++ == 0 && a.phrases.empty()) candidates.push_back(d);
      });
    if (match_all || (!a.phrases.empty() && !phrase_searchable)) {
      candidates.resize(seg.docs.size());
      for (std::uint32_t d = 0; d < seg.docs.size(); ++d) candidates[d] = d;
    } else if (!a.phrases.empty()) {
      // Only a doc that holds every phrase can be a hit: those that hold the first.
      candidates.clear();
      seg.for_docs_holding(a.phrases.front(), [&](std::uint32_t d) { candidates.push_back(d); });
    } else {
      // Docs with a partial match are already candidates; adding them again would produce
      // duplicate hits.
      for (std::uint32_t d : sum.touched)
        if (partial.empty() || partial[d] == 0) candidates.push_back(d);
    }
    for (std::uint32_t d : candidates) {
      const PreparedDoc& doc = *seg.docs[d];
      // With no phrases this check passes at once. Each phrase is looked for in the doc's own text
      // only.
      if (!std::all_of(a.phrases.begin(), a.phrases.end(),
                       [&, text = seg.text_of(d)](const std::string& p) { return text.find(p) != std::string::npos; }))
        continue;
      double s = sum.s.empty() ? 0.0 : sum.s[d];
      // Here n is this doc's partial count and hides the doc count above. Two partial matches and
      // one phrase, with no known term, give 1.6 + 2.0 = 3.6.
      for (std::uint32_t k = 0, n = partial.empty() ? 0 : partial[d]; k < n; ++k) s += 0.8;
      s += 2.0 * static_cast<double>(a.phrases.size());
      if (match_all)
        hits.push_back({0.1, &doc});
      else if (s > 0)
        hits.push_back({s, &doc});
    }
  }
  // A higher score first, equal scores in path order (paths are unique: the order is total, so
  // ordering only the hits up to the page's end gives the page of the whole order).
  const std::size_t page_end = static_cast<std::size_t>(std::min<std::uint64_t>(hits.size(), offset + limit));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(page_end), hits.end(),
                    [](const Hit& x, const Hit& y) {
                      return x.score != y.score ? x.score > y.score : x.doc->path < y.doc->path;
                    });
  const std::uint64_t total = hits.size();
  std::vector<json> page;
  // An offset past the last hit gives an empty page but still the true total. With 12 hits, offset
  // 10 and limit 5, the page holds 2.
  if (offset < total) {
    const std::uint64_t end = std::min<std::uint64_t>(total, offset + limit);
    page.reserve(end - offset);
    for (std::uint64_t i = offset; i < end; ++i) page.push_back(match_object(*hits[i].doc, hits[i].score));
  }
  return {std::move(page), total};
}

// A linear scan of the doc's tokens; 0 when the token is absent.
std::uint32_t PreparedDoc::term_freq(std::string_view t) const {
  for (const Token& k : token_list)
    if (token(k) == t) return k.count;
  return 0;
}

// Builds the postings in two passes, counting and then placing. For docs A {x, y} and B {y}, the
// numbers are x = 0 and y = 1, starts is 0, 1, 3, and postings holds A for x, then A and B for y.
// A doc must list each token once, since every listing adds one to that token's document
// frequency.
std::shared_ptr<const ViewSegment> make_view_segment(std::string name,
                                                     std::vector<std::shared_ptr<const PreparedDoc>> docs) {
  auto seg = std::make_shared<ViewSegment>();
  seg->name = std::move(name);
  seg->docs = std::move(docs);
  // Numbers in the order tokens are first met; the postings of each in doc order.
  std::vector<std::uint32_t> counts;
  std::size_t all = 0;
  for (const auto& doc : seg->docs) {
    seg->tokens += doc->token_count;
    all += doc->token_list.size();
    for (const auto& t : doc->token_list) {
      auto [it, added] = seg->ids.try_emplace(doc->token(t), static_cast<std::uint32_t>(counts.size()));
      if (added) counts.push_back(0);
      ++counts[it->second];
    }
  }
  seg->doc_freq = counts;
  seg->text_starts.reserve(seg->docs.size() + 1);
  for (const auto& doc : seg->docs) {
    seg->text_starts.push_back(static_cast<std::uint32_t>(seg->texts.size()));
    seg->texts += doc->text;
    seg->texts += '\0';
  }
  // The extra last entry lets doc d's range end at text_starts[d + 1] without a special case.
  // Texts "ab" and "c" give starts 0, 3, 5, each range including its NUL.
  seg->text_starts.push_back(static_cast<std::uint32_t>(seg->texts.size()));
  seg->starts.resize(counts.size() + 1);
  for (std::size_t k = 0; k < counts.size(); ++k) seg->starts[k + 1] = seg->starts[k] + counts[k];
  seg->postings.resize(all);
  // One write cursor per token, starting where its postings begin. Visiting docs in ascending
  // order leaves each token's postings sorted by doc.
  std::vector<std::uint32_t> fill(seg->starts.begin(), seg->starts.end() - 1);
  for (std::uint32_t d = 0; d < seg->docs.size(); ++d)
    for (const auto& t : seg->docs[d]->token_list)
      seg->postings[fill[seg->ids.find(seg->docs[d]->token(t))->second]++] = {d, t.count};
  return seg;
}

// A segment with a sorted token list uses the position there as the number, so doc_freq and starts
// must follow the same order. Otherwise the ids map answers, as for segments from
// make_view_segment.
std::optional<std::uint32_t> ViewSegment::id_of(std::string_view token) const {
  if (!sorted.empty()) {
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), token);
    if (it == sorted.end() || *it != token) return std::nullopt;
    return static_cast<std::uint32_t>(it - sorted.begin());
  }
  const auto it = ids.find(token);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

// Adds up the segments' counts, which is right only while no doc sits in two segments.
std::uint64_t PreparedView::doc_freq(std::string_view token) const {
  std::uint64_t n = 0;
  for (const auto& seg : segments)
    if (const auto id = seg->id_of(token)) n += seg->doc_freq[*id];
  return n;
}

// The pointers own nothing and stay valid only while the segments are alive.
std::vector<const PreparedDoc*> PreparedView::docs_in_path_order() const {
  std::vector<const PreparedDoc*> out;
  out.reserve(doc_count);
  for (const auto& seg : segments)
    for (const auto& d : seg->docs) out.push_back(d.get());
  std::sort(out.begin(), out.end(), [](const PreparedDoc* x, const PreparedDoc* y) { return x->path < y->path; });
  return out;
}

std::shared_ptr<const PreparedView> make_prepared_view(std::string indexed_at,
                                                       std::vector<std::shared_ptr<const ViewSegment>> segments) {
  auto view = std::make_shared<PreparedView>();
  view->indexed_at = std::move(indexed_at);
  // Empty segments are dropped before the totals are taken, so scoring never visits one.
  std::erase_if(segments, [](const auto& seg) { return seg->docs.empty(); });
  view->segments = std::move(segments);
  std::uint64_t total_tokens = 0;
  for (const auto& seg : view->segments) {
    view->doc_count += seg->docs.size();
    total_tokens += seg->tokens;
  }
  // The floor of 1.0 matters when docs hold no tokens or very few, because scoring divides by this
  // average.
  if (view->doc_count > 0)
    view->avg_doc_len = std::max(1.0, static_cast<double>(total_tokens) / static_cast<double>(view->doc_count));
  return view;
}

// Here matches is the size of this page and total_matches the number of all hits. has_more
// compares the page's end with that total: offset 0 with 5 of 12 gives true, offset 10 with 2 of
// 12 gives false. A limit of 0 still reports true while hits remain past the offset.
json build_query_response(const std::string& root, const std::string& query, const std::string& layer,
                          std::uint64_t limit, std::uint64_t offset, std::vector<json> matches,
                          std::uint64_t total_matches, const std::string& indexed_at, std::uint64_t total_index,
                          const std::string& source) {
  const std::uint64_t count = matches.size();
  json results = json::array();
  for (auto& m : matches) results.push_back(std::move(m));
  return json{{"ok", true},
              {"query", query},
              {"layer", layer},
              {"project", root},
              {"indexed_at", indexed_at},
              {"total_index", total_index},
              {"matches", count},
              {"total_matches", total_matches},
              {"offset", offset},
              {"limit", limit},
              {"has_more", offset + count < total_matches},
              {"scoring", "bm25"},
              {"source", source},
              {"results", std::move(results)}};
}

}  // namespace qyx::index
