/*
 * Turns what the project index and the connected client report about code into short text lines. A
 * path is first resolved to its index entries by find_index_file, and describe_file_dependencies
 * builds the deps, dependents and tests lines from the result. The two client lookups send a job
 * through the hub with a deadline and format the hits; the symbol lookup also passes the file of
 * its first hit to the dependency description. A failed or malformed answer gives an empty list,
 * so callers cannot tell it from no hits.
 */
#include "context/enrich_facts.hpp"

#include <algorithm>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "context/client_call.hpp"
#include "index-core/file_membership.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/symbol_lookup.hpp"

namespace qyx::context {
namespace {

using nlohmann::json;

constexpr std::size_t kDepsShown = 5;
constexpr std::size_t kDependentsShown = 5;
constexpr std::size_t kTestsShown = 3;
constexpr std::size_t kSymbolsAsked = 8;
constexpr std::size_t kSymbolsShown = 4;
constexpr std::size_t kSemanticShown = 2;
constexpr std::size_t kSemanticSnippet = 100;
constexpr std::size_t kSemanticTextBytes = 80;

// The first member of the "files" object, in byte order of the names, that is `key` or ends
// with "/" + key.
const json* find_entry(const json* doc, const std::string& key) {
  if (!doc || !doc->is_object()) return nullptr;
  auto files = doc->find("files");
  if (files == doc->end()) return nullptr;
  return index::find_index_entry(*files, key).entry;
}

std::vector<std::string> text_items(const json* arr, std::size_t limit) {
  std::vector<std::string> out;
  if (!arr) return out;
  for (const auto& v : *arr) {
    if (out.size() >= limit) break;
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::string text_of(const json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint64_t> unsigned_member(const json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are returned before the signed read, because one above 2^63-1 would not fit
  // std::int64_t. The signed path then rejects negatives, so -1 gives nothing and a signed 7 gives
  // 7.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto n = it->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

namespace {

bool is_word_char(char32_t c) { return c == '_' || core::is_alphanumeric(c); }

std::vector<std::string> tests_of(const std::vector<std::string>& paths, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (out.size() >= limit) break;
    if (core::contains(core::unicode_lower(p), "test")) out.push_back(p);
  }
  return out;
}

}  // namespace

std::string relative_slash_path(std::string_view root, std::string_view path) {
  // With root "/p", the path "/p/src/a.cpp" loses "/p" here and its leading slash in the loop
  // below, giving "src/a.cpp"; "src/a.cpp" itself passes through unchanged.
  if (path.starts_with(root)) path.remove_prefix(root.size());
  while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  return std::string(path);
}

IndexFile find_index_file(const std::string& root, std::string_view rel) {
  IndexFile f;
  f.root = root;
  f.key = index::index_target(rel);
  const std::string& key = f.key;
  // A shard hit ends the lookup: query and full stay null and neither document is loaded. The
  // shard document has to move into f along with the entry, which is only a pointer.
  if (auto from_shards = index::file_entry_from_shards(root, key)) {
    f.shard = std::move(from_shards->shard);
    f.in_shard = from_shards->entry;
    return f;
  }
  f.query = index::load_query_cache_json(root);
  f.full = index::load_aoci_json(root);
  f.in_query = find_entry(f.query.get(), key);
  f.in_full = find_entry(f.full.get(), key);
  return f;
}

// The query cache first, then the full index: the query cache keeps only the layer and the
// symbols, so deps and dependents come from the full index.
const json* IndexFile::array(const char* field) const {
  // An entry without the field, or with something other than an array there, passes the search on
  // to the next one. An empty array counts as found and ends it. The returned pointer is usable
  // only while the documents held by this IndexFile live.
  for (const json* e : {in_shard, in_query, in_full}) {
    if (!e || !e->is_object()) continue;
    auto it = e->find(field);
    if (it != e->end() && it->is_array()) return &*it;
  }
  return nullptr;
}

std::vector<json> file_symbol_outline(const IndexFile& file) { return index::file_symbol_outline(file.root, file.key); }

std::vector<std::string> file_deps_and_dependents(const std::string& root, std::string_view rel, std::size_t limit) {
  return index::file_dependents(root, rel, limit);
}

Insights describe_file_dependencies(const IndexFile& file) {
  Insights out;
  const auto deps = text_items(file.array("deps"), kDepsShown);
  if (!deps.empty()) out.push_back("deps: " + join(deps));
  // Dependents come from a separate lookup by root and key, not from the entries held in file as
  // deps do. Tests are then picked from this shortened list, so a test path past the fifth
  // dependent is not mentioned.
  const auto dependents = file_deps_and_dependents(file.root, file.key, kDependentsShown);
  if (!dependents.empty()) {
    out.push_back("dependents: " + join(dependents));
    const auto tests = tests_of(dependents, kTestsShown);
    if (!tests.empty()) out.push_back("tests: " + join(tests));
  }
  return out;
}

Insights describe_file_dependencies(const std::string& root, std::string_view path) {
  return describe_file_dependencies(find_index_file(root, relative_slash_path(root, path)));
}

std::optional<std::string> symbol_search_term(std::string_view q) {
  std::size_t i = 0;
  while (i < q.size()) {
    const std::size_t start = i;
    std::size_t end = i;
    std::size_t j = i;
    auto c = core::decode_utf8(q, j);
    if (c && is_word_char(*c)) {
      end = j;
      for (;;) {
        std::size_t k = end;
        auto d = core::decode_utf8(q, k);
        if (!d || !is_word_char(*d)) break;
        end = k;
      }
      // The length is in bytes, not characters. In "a->run_id" the word "a" is too short and the
      // two signs are stepped over, so "run_id" is returned.
      if (end - start >= 3) return std::string(q.substr(start, end - start));
      i = end;
    } else {
      // When decoding has not moved j, stepping a single byte keeps the loop from hanging on input
      // it cannot decode.
      i = j > i ? j : i + 1;
    }
  }
  return std::nullopt;
}

std::string semantic_search_text(std::string_view q) {
  std::string out;
  std::size_t i = 0;
  while (i < q.size()) {
    if (std::size_t n = core::unicode_space_len(q, i)) {
      i += n;
      continue;
    }
    std::size_t end = i;
    while (end < q.size() && core::unicode_space_len(q, end) == 0) {
      std::size_t k = end;
      core::decode_utf8(q, k);
      end = k > end ? k : end + 1;
    }
    std::string_view piece = q.substr(i, end - i);
    i = end;
    auto strip = [](char c) { return c == '"' || c == '\'' || c == '/'; };
    while (!piece.empty() && strip(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && strip(piece.back())) piece.remove_suffix(1);
    // Tested after stripping, so a quoted operator or a quoted "-x" is dropped too. The query
    // "parse tree" OR -old lang:cpp becomes parse tree without its quotes, while the slash inside
    // src/a.cpp stays.
    if (piece.empty() || core::contains(piece, ":") || piece.front() == '-' || core::iequals(piece, "or") ||
        core::iequals(piece, "and") || core::iequals(piece, "not"))
      continue;
    if (!out.empty()) out += ' ';
    out += piece;
    // Checked after a whole word is added, so no word is cut and the text may pass the bound: 78
    // bytes plus a space and a 10-byte word give 89.
    if (out.size() >= kSemanticTextBytes) break;
  }
  return out;
}

Insights client_symbol_lookup(const ClientLookups& lookups, const std::string& root, const std::string& term) {
  Insights out;
  const json args = {{"path", root}, {"query", term}, {"limit", kSymbolsAsked}};
  auto answer = call_client(lookups.hub, "local_symbols", args, std::chrono::steady_clock::now() + lookups.symbol_wait);
  if (!answer || !answer->is_object()) return out;
  auto symbols = answer->find("symbols");
  if (symbols == answer->end() || !symbols->is_array() || symbols->empty()) return out;
  out = describe_file_dependencies(root, text_of((*symbols)[0], "file"));
  std::size_t shown = 0;
  for (const auto& s : *symbols) {
    if (shown++ >= kSymbolsShown) break;
    std::string line = "symbol " + text_of(s, "name") + " " + relative_slash_path(root, text_of(s, "file")) + ":";
    const json* ln = nullptr;
    if (s.is_object())
      if (auto it = s.find("line"); it != s.end()) ln = &*it;
    // The value is written as JSON, so 12 gives ":12" and a missing member gives ":null". A full
    // line then reads "symbol run src/a.cpp:12 (function)".
    line += ln ? ln->dump() : "null";
    if (s.is_object())
      if (auto k = s.find("kind"); k != s.end() && k->is_string()) line += " (" + k->get<std::string>() + ")";
    out.push_back(std::move(line));
  }
  return out;
}

Insights local_semantic_query(const ClientLookups& lookups, const std::string& root, std::string_view query) {
  Insights out;
  const std::string q(core::trim_unicode(query));
  if (q.empty()) return out;
  const llm::EmbeddingSettings es =
      lookups.load_embedding_settings ? lookups.load_embedding_settings() : llm::embedding_settings();
  // The key goes to the client inside the job; it is never logged here.
  const json args = {{"path", root}, {"query", q},        {"limit", kSemanticShown},
                     {"url", es.url}, {"model", es.model}, {"key", es.api_key}};
  auto answer = call_client(lookups.hub, "local_semantic", args, std::chrono::steady_clock::now() + lookups.semantic_wait);
  if (!answer || !answer->is_object()) return out;
  auto results = answer->find("results");
  if (results == answer->end() || !results->is_array()) return out;
  // The limit counts results looked at, not lines added, so a result skipped below is not replaced
  // by a later one.
  for (std::size_t i = 0; i < results->size() && i < kSemanticShown; ++i) {
    const json& r = (*results)[i];
    const std::string file = text_of(r, "file");
    if (file.empty() || core::contains(core::unicode_lower(file), "obsoletepyversion/")) continue;
    // Zero stands for a line that is absent, negative or not an integer, which keeps the file:line
    // shape of the output.
    std::uint64_t line = 0;
    if (auto v = unsigned_member(r, "line")) line = *v;
    out.push_back("semantic " + file + ":" + std::to_string(line) + " " +
                  std::string(core::utf8_prefix(text_of(r, "text"), kSemanticSnippet)));
  }
  return out;
}

}  // namespace qyx::context
