#include "index-core/query_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::index {

using nlohmann::json;

const std::pair<char32_t, std::string_view> CYRILLIC_TO_LATIN[33] = {
    {U'а', "a"}, {U'б', "b"},  {U'в', "v"},  {U'г', "g"},   {U'д', "d"}, {U'е', "e"},  {U'ё', "e"},
    {U'ж', "zh"}, {U'з', "z"}, {U'и', "i"},  {U'й', "y"},   {U'к', "k"}, {U'л', "l"},  {U'м', "m"},
    {U'н', "n"}, {U'о', "o"},  {U'п', "p"},  {U'р', "r"},   {U'с', "s"}, {U'т', "t"},  {U'у', "u"},
    {U'ф', "f"}, {U'х', "h"},  {U'ц', "c"},  {U'ч', "ch"},  {U'ш', "sh"}, {U'щ', "sch"}, {U'ъ', ""},
    {U'ы', "y"}, {U'ь', ""},   {U'э', "e"},  {U'ю', "yu"},  {U'я', "ya"},
};

namespace {

bool is_word_char(char32_t cp) { return cp == U'_' || core::is_alphanumeric(cp); }

std::string lower_char(char32_t cp) {
  std::string one;
  core::append_utf8(one, cp);
  return core::unicode_lower(one);
}

}  // namespace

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

QueryAnalysis analyze_query(std::string_view query, const PreparedView& view) {
  QueryAnalysis a;
  std::set<std::string> terms;
  auto take_word = [&](std::string_view w) {
    if (w.empty()) return;
    std::string low = core::unicode_lower(w);
    if (low.size() < 2 || low.size() > 60) return;
    std::string tr = transliterate_cyrillic(low);
    if (tr != low && tr.size() >= 2) terms.insert(std::move(tr));
    terms.insert(std::move(low));
  };
  std::size_t i = 0, word_start = 0;
  while (i < query.size()) {
    const std::size_t start = i;
    auto cp = core::decode_utf8(query, i);
    if (!cp || !is_word_char(*cp)) {
      take_word(query.substr(word_start, start - word_start));
      word_start = i;
    }
  }
  take_word(query.substr(word_start));
  a.terms.assign(terms.begin(), terms.end());

  bool open = false;
  std::string collected;
  for (char c : query) {
    if (c == '"') {
      if (open) {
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
    if (!view.doc_freq.contains(t)) a.unknown_terms.push_back(t);
  return a;
}

std::pair<json, std::uint64_t> truncate_json_array(const json& value) {
  if (!value.is_array()) return {json::array(), 0};
  json out = json::array();
  for (std::size_t i = 0; i < value.size() && i < 5; ++i) out.push_back(value[i]);
  return {std::move(out), value.size()};
}

namespace {

json match_object(const PreparedDoc& doc, double score) {
  const json& e = doc.entry;
  const bool obj = e.is_object();
  auto copy = [&](const char* key) { return obj && e.contains(key) ? e[key] : json(); };
  auto arr = [&](const char* key) { return truncate_json_array(obj && e.contains(key) ? e[key] : json()); };
  auto [imports, imports_count] = arr("imports");
  auto [deps, deps_count] = arr("deps");
  auto [dependents, dependents_count] = arr("dependents");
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

std::pair<std::vector<json>, std::uint64_t> score_index_matches(const PreparedView& view, std::string_view query,
                                                                std::uint64_t limit, std::uint64_t offset) {
  const QueryAnalysis a = analyze_query(query, view);
  const double n = static_cast<double>(view.docs.size());
  const double avgdl = view.avg_doc_len;
  std::vector<std::size_t> partial_terms;  // unknown terms of 3 or more characters
  for (std::size_t k = 0; k < a.unknown_terms.size(); ++k)
    if (core::utf8_length(a.unknown_terms[k]) >= 3) partial_terms.push_back(k);
  const bool match_all = a.terms.empty() && a.phrases.empty();

  std::vector<std::pair<double, std::size_t>> hits;
  for (std::size_t d = 0; d < view.docs.size(); ++d) {
    const PreparedDoc& doc = *view.docs[d];
    if (!std::all_of(a.phrases.begin(), a.phrases.end(),
                     [&](const std::string& p) { return doc.text.find(p) != std::string::npos; }))
      continue;
    double s = 0;
    if (!doc.term_freq.empty()) {
      for (const auto& t : a.terms) {
        auto it = doc.term_freq.find(t);
        if (it == doc.term_freq.end()) continue;
        const auto df_it = view.doc_freq.find(t);
        const double df = df_it == view.doc_freq.end() ? 0.0 : static_cast<double>(df_it->second);
        const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
        const double tf = static_cast<double>(it->second);
        const double dl = static_cast<double>(doc.token_count);
        s = s + (tf * 2.2 * idf) / (tf + (dl / avgdl * 0.75 + 0.25) * 1.2);
      }
    }
    for (std::size_t k : partial_terms)
      if (doc.text.find(a.unknown_terms[k]) != std::string::npos) s += 0.8;
    s += 2.0 * static_cast<double>(a.phrases.size());
    if (match_all)
      hits.emplace_back(0.1, d);
    else if (s > 0)
      hits.emplace_back(s, d);
  }
  // Docs are in path order, so a stable sort by score alone leaves equal scores in path order.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  const std::uint64_t total = hits.size();
  std::vector<json> page;
  if (offset < total) {
    const std::uint64_t end = std::min<std::uint64_t>(total, offset + limit);
    page.reserve(end - offset);
    for (std::uint64_t i = offset; i < end; ++i) page.push_back(match_object(*view.docs[hits[i].second], hits[i].first));
  }
  return {std::move(page), total};
}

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
