/*
 * Answers the code search, reference and status requests, using Sourcegraph when a token is
 * configured and the zoekt server otherwise. Each search tool builds a query from its arguments,
 * sends it to one of the two and reshapes the answer into JSON rows with one-based line numbers.
 * The two general searches scan the answer as text and parse only the rows they keep, while the
 * symbol and reference lookups parse it whole. The reference lookup falls back to the symbol
 * search when there is no token or no index data. Search failures come back as error texts; the
 * status puts them in its record.
 */
#include "search/sourcegraph_tools.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <map>

#include "common/core/json_read.hpp"
#include "common/core/json_value.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "common/rt/pause.hpp"
#include "search/sourcegraph.hpp"
#include "search/zoekt.hpp"

namespace qyx::search {
namespace {

using nlohmann::json;

// The FileMatch fragment gives fields to file matches only. Other kinds of result carry just their
// __typename, by which the readers below drop them.
constexpr const char* kSearchQuery =
    "query($q: String!) { search(query: $q, version: V3) { results { resultCount limitHit results { __typename "
    "... on FileMatch { repository { name } file { path } lineMatches { lineNumber preview } } } } } }";
// Asks for the first 200 references, and no further page is fetched, so a result of 200 may not be
// the full set. Line and character are sent zero-based.
constexpr const char* kRefsQuery =
    "query($repo: String!, $path: String!, $line: Int!, $character: Int!, $commit: String!) { repository(name: "
    "$repo) { commit(rev: $commit) { blob(path: $path) { lsif { references(line: $line, character: $character, "
    "first: 200) { nodes { resource { repository { name } path } range { start { line character } } } pageInfo { "
    "hasNextPage } } } } } } }";
constexpr std::size_t kPreviewChars = 120;
// These caps limit the rows and the matches listed in each row, not the reported count, which is
// the server's own resultCount. search_company takes its row limit from max_results instead.
constexpr std::size_t kSearchRows = 100;
constexpr std::size_t kSearchMatches = 8;
constexpr std::size_t kCompanyMatches = 6;

bool blank(std::string_view s) { return core::trim_unicode(s).empty(); }

// An integer within the signed 64-bit range.
std::optional<std::int64_t> as_i64(const json& v) {
  // The library's is_number_integer is true for unsigned values too, so these are handled first. A
  // number above 9223372036854775807 would otherwise turn negative in the conversion.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Zero-based numbers of the answer made one-based; 1 where the number is missing.
std::int64_t one_based(const json& v) {
  const auto n = as_i64(v);
  return n ? *n + 1 : 1;
}

bool has_token(const SourcegraphConfig& cfg) { return !blank(cfg.token); }

// GraphQL can report failure in a top-level `errors` member under a success status, which the
// transport's status check lets through. The member's presence alone counts, whatever its value.
std::optional<std::string> graphql_errors(const json& answer) {
  if (answer.is_object())
    if (auto it = answer.find("errors"); it != answer.end())
      return "sourcegraph: " + it->dump(-1, ' ', false, json::error_handler_t::replace);
  return std::nullopt;
}

// The FileMatch items of a search answer, in its order, with its count and limit flag. An answer
// may hold many thousands of items, so it is not made into one document: each item is kept as
// its span of text with its repository name, and only the rows a caller keeps are read in full.
struct SearchItem {
  // Views the answer's text or an entry of SearchAnswer::owned, so whichever holds it must outlive
  // the item.
  std::string_view text;  // the item's JSON text
  std::string repo;       // `repository.name` when it is text, else ""
};

struct SearchAnswer {
  std::vector<SearchItem> items;
  // A deque, because appending leaves its earlier elements where they are. A growing vector would
  // relocate its strings, and the views in `items` could then dangle. Moving the whole answer
  // keeps the elements in place; copying it would leave the copy's views on the original's
  // strings.
  std::deque<std::string> owned;  // item texts written again when the answer had to be parsed whole
  std::int64_t count = 0;
  bool limit_hit = false;
};

// A repeated key keeps its later member, as in a parsed document, so each member read resets
// what an earlier one of the same name set.
class SearchAnswerReader {
 public:
  // Both members view the same text, so an offset of the reader is also an index into text_, which
  // is how item spans are cut out.
  explicit SearchAnswerReader(std::string_view text) : text_(text), r_(text) {}

  // False on invalid JSON or when the answer carries a top-level `errors` member: the caller
  // then reads the document whole, for the exact error.
  bool read(SearchAnswer& out) {
    // An `errors` member does not stop the scan, since it may come before or after `data`; the
    // flag is weighed at the end. The nested calls descend through data, search and results and
    // skip every other key without building a document of it.
    bool errors = false;
    const bool ok = object_or_skip([&](std::string_view key) {
      if (key == "errors") errors = true;
      if (key != "data") return r_.skip_value();
      out = {};
      return object_or_skip([&](std::string_view k) {
        if (k != "search") return r_.skip_value();
        out = {};
        return object_or_skip([&](std::string_view k2) {
          if (k2 != "results") return r_.skip_value();
          out = {};
          return object_or_skip([&](std::string_view k3) { return results_member(k3, out); });
        });
      });
    });
    return ok && r_.end() && !errors;
  }

 private:
  // An object's members through `member`; any other value read and dropped.
  template <class F>
  bool object_or_skip(F&& member) {
    // A null where an object was expected, as GraphQL gives for a field it could not resolve, is
    // skipped rather than refused. The caller then sees the emptied answer.
    if (r_.parse_whitespace() != '{') return r_.skip_value();
    return r_.read_map([&](std::string key) { return member(key); });
  }

  bool small_value(json& v) {
    v = json();
    return r_.read_json(v);
  }

  bool results_member(std::string_view key, SearchAnswer& out) {
    json v;
    if (key == "resultCount") {
      if (!small_value(v)) return false;
      // A count of the wrong type reads as 0 and is no error, the same as in the parsed route of
      // read_search_answer; the two routes have to agree.
      out.count = as_i64(v).value_or(0);
      return true;
    }
    if (key == "limitHit") {
      if (!small_value(v)) return false;
      out.limit_hit = v.is_boolean() && v.get<bool>();
      return true;
    }
    if (key != "results") return r_.skip_value();
    // Cleared before the type test, so a later `results` that is no array also drops the items of
    // an earlier one.
    out.items.clear();
    if (r_.parse_whitespace() != '[') return r_.skip_value();
    return r_.read_seq([&] { return item(out); });
  }

  bool item(SearchAnswer& out) {
    // White space goes first, so that `begin` lies on the item's first character and the span
    // holds the item alone.
    r_.parse_whitespace();
    const std::size_t begin = r_.offset();
    bool file_match = false;
    std::string repo;
    const bool ok = object_or_skip([&](std::string_view key) {
      json v;
      if (key == "__typename") {
        if (!small_value(v)) return false;
        file_match = v.is_string() && v.get_ref<const std::string&>() == "FileMatch";
        return true;
      }
      if (key != "repository") return r_.skip_value();
      // A later `repository` replaces an earlier one entirely, so the name is dropped even when
      // the new object has none.
      repo.clear();
      return object_or_skip([&](std::string_view k) {
        if (k != "name") return r_.skip_value();
        if (!small_value(v)) return false;
        repo = v.is_string() ? v.get<std::string>() : std::string();
        return true;
      });
    });
    // Decided after the whole item is read, because members may come in any order and __typename
    // may be the last.
    if (ok && file_match) out.items.push_back({text_.substr(begin, r_.offset() - begin), std::move(repo)});
    return ok;
  }

  std::string_view text_;
  core::TextReader r_;
};

// The answer's items; an error text for invalid JSON or GraphQL `errors`.
std::expected<SearchAnswer, std::string> read_search_answer(const std::string& text) {
  SearchAnswer out;
  if (SearchAnswerReader(text).read(out)) return out;
  // The scan may have left part of a list behind. From here the text is parsed whole, which yields
  // the parser's message or the content of `errors`.
  out = {};
  auto doc = core::parse_json(text);
  if (!doc) return std::unexpected(doc.error().text);
  if (auto e = graphql_errors(*doc)) return std::unexpected(*e);
  // Valid JSON the reader refused (it reads as the parser does, so this is not expected): the
  // items are taken from the document.
  const json& results = member_at(*doc, {"data", "search", "results"});
  out.count = as_i64(member_at(results, {"resultCount"})).value_or(0);
  const json& hit = member_at(results, {"limitHit"});
  out.limit_hit = hit.is_boolean() && hit.get<bool>();
  const json& items = member_at(results, {"results"});
  if (items.is_array())
    for (const json& item : items) {
      const json& type = member_at(item, {"__typename"});
      if (!type.is_string() || type.get_ref<const std::string&>() != "FileMatch") continue;
      const json& repo = member_at(item, {"repository", "name"});
      // Stored first and viewed second: the view has to refer to the string kept in `owned`, not
      // to the temporary that dump returns.
      out.owned.push_back(item.dump(-1, ' ', false, json::error_handler_t::replace));
      out.items.push_back({out.owned.back(), repo.is_string() ? repo.get<std::string>() : std::string()});
    }
  return out;
}

// The item of a kept row, read in full.
json item_document(const SearchItem& item) {
  // A text that does not parse becomes null, from which search_row makes a row with a null path
  // and no matches.
  auto doc = core::parse_json(item.text);
  return doc ? std::move(*doc) : json();
}

// One search row; `text_repo` makes `repo` a text, otherwise it is the answer's value copied.
json search_row(const json& item, std::size_t matches_per_row, bool text_repo) {
  json matches = json::array();
  const json& lines = member_at(item, {"lineMatches"});
  if (lines.is_array())
    for (std::size_t i = 0; i < lines.size() && i < matches_per_row; ++i) {
      const json& preview = member_at(lines[i], {"preview"});
      const std::string text =
          preview.is_string() ? std::string(core::utf8_prefix(preview.get_ref<const std::string&>(), kPreviewChars))
                              : std::string();
      matches.push_back({{"line", one_based(member_at(lines[i], {"lineNumber"}))}, {"text", text}});
    }
  json row{{"path", member_at(item, {"file", "path"})}, {"matches", std::move(matches)}};
  // search_company counts items under a text name, "" when there is none, and its rows must show
  // that same name. The plain search passes a missing name on as null.
  if (text_repo) {
    const json& repo = member_at(item, {"repository", "name"});
    row["repo"] = repo.is_string() ? repo : json("");
  } else {
    row["repo"] = member_at(item, {"repository", "name"});
  }
  return row;
}

// The file name of a path without its last extension; a leading dot alone is no extension.
std::string file_stem(std::string_view path) {
  // Both kinds of slash end the folder part. src/a.test.cpp gives a.test, and .gitignore stays
  // whole because its only dot is at position 0.
  const auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace

// Finds a symbol by text search, one row for each matching line, so the rows are places where the
// name occurs rather than resolved references. The `source` member tells which of the two servers
// answered.
ToolResult sourcegraph_symbol_search(std::string_view repo, std::string_view symbol, std::stop_token stop) {
  if (blank(symbol)) return std::unexpected("пустое имя символа");
  json refs = json::array();
  if (has_token(load_sourcegraph_config())) {
    // Sourcegraph reads the repo filter as a regular expression. The anchors keep acme/app from
    // also matching acme/app-tools.
    const std::string q = "repo:^" + std::string(repo) + "$ " + std::string(symbol);
    auto answer = sourcegraph_graphql_post(kSearchQuery, json{{"q", q}}, stop);
    if (!answer) return std::unexpected(answer.error());
    const json& items = member_at(*answer, {"data", "search", "results", "results"});
    if (items.is_array())
      for (const json& item : items) {
        const json& type = member_at(item, {"__typename"});
        if (!type.is_string() || type.get_ref<const std::string&>() != "FileMatch") continue;
        const json& lines = member_at(item, {"lineMatches"});
        if (!lines.is_array()) continue;
        // Each matching line becomes a row of its own. A zero-based 9 is reported as 10, and a
        // missing number as 1.
        for (const json& l : lines)
          refs.push_back({{"repo", member_at(item, {"repository", "name"})},
                          {"path", member_at(item, {"file", "path"})},
                          {"line", as_i64(member_at(l, {"lineNumber"})).value_or(0) + 1}});
      }
    return json{{"ok", true}, {"source", "search-fallback"}, {"symbol", std::string(symbol)}, {"references", std::move(refs)}};
  }
  // Repository, one blank, the symbol as the caller gave it: a symbol's own blanks are part of it.
  auto found = zoekt_search_exact(std::string(repo) + " " + std::string(symbol), kZoektMaxFiles, stop);
  if (!found) return std::unexpected(found.error());
  // The rows are const here, and operator[] on a const document must not meet a missing key, so
  // zoekt_search_exact has to give every row its repo, path and matches. Its line numbers are
  // passed on without adding 1.
  for (const json& row : (*found)["results"])
    for (const json& m : row["matches"])
      refs.push_back({{"repo", row["repo"]}, {"path", row["path"]}, {"line", member_at(m, {"line"})}});
  return json{{"ok", true}, {"source", "zoekt-no-scip"}, {"symbol", std::string(symbol)}, {"references", std::move(refs)}};
}

ToolResult sourcegraph_search(const json& args, std::stop_token stop) {
  const std::string query = core::string_member(args, "query");
  if (blank(query)) return std::unexpected("query пуст");
  if (!has_token(load_sourcegraph_config())) return zoekt_search(query, kZoektMaxFiles, stop);
  // `answer` has to live until the rows are built, because the items are views into its text.
  auto answer = sourcegraph_graphql_post_text(kSearchQuery, json{{"q", query}}, stop);
  if (!answer) return std::unexpected(answer.error());
  auto read = read_search_answer(*answer);
  if (!read) return std::unexpected(read.error());
  const SearchAnswer& a = *read;
  json rows = json::array();
  // Only these items are parsed in full. With 250 file matches, 100 rows are built and the other
  // 150 stay unread spans.
  for (std::size_t i = 0; i < a.items.size() && i < kSearchRows; ++i)
    rows.push_back(search_row(item_document(a.items[i]), kSearchMatches, false));
  return json{{"ok", true}, {"query", query}, {"count", a.count}, {"limit_hit", a.limit_hit}, {"results", std::move(rows)}};
}

ToolResult search_company(const json& args, std::stop_token stop) {
  const std::string query(core::trim_unicode(core::string_member(args, "query")));
  const std::string symbol(core::trim_unicode(core::string_member(args, "symbol")));
  const std::string language(core::trim_unicode(core::string_member(args, "language")));
  const std::string repo(core::trim_unicode(core::string_member(args, "repo")));
  // A symbol takes precedence over a query when both are given; the filters follow. Symbol Foo
  // with language go gives "type:symbol Foo lang:go".
  std::vector<std::string> pieces;
  if (!symbol.empty())
    pieces.push_back("type:symbol " + symbol);
  else if (!query.empty())
    pieces.push_back(query);
  if (!language.empty()) pieces.push_back("lang:" + language);
  if (!repo.empty()) pieces.push_back("repo:" + repo);
  std::string text;
  for (const auto& p : pieces) text += (text.empty() ? "" : " ") + p;
  if (text.empty()) return std::unexpected("укажи query (текст) или symbol (символ)");
  // An absent max_results means 50, and 0 is raised to 1.
  const std::uint64_t limit = std::max<std::uint64_t>(1, core::count_member(args, "max_results").value_or(50));

  if (!has_token(load_sourcegraph_config())) {
    auto found = zoekt_search(text, limit, stop);
    // Marks the rows as coming from zoekt for want of a token, since the caller did not choose the
    // server.
    if (found) (*found)["source"] = "zoekt-no-token";
    return found;
  }
  auto answer = sourcegraph_graphql_post_text(kSearchQuery, json{{"q", text}}, stop);
  if (!answer) return std::unexpected(answer.error());
  auto read = read_search_answer(*answer);
  if (!read) return std::unexpected(read.error());
  const SearchAnswer& a = *read;
  // Pointers are sorted instead of the items. They stay valid because a.items does not change
  // after this.
  std::vector<const SearchItem*> keyed;
  keyed.reserve(a.items.size());
  // Counts every file match of the answer, not just the kept rows: 60 items under a limit of 50
  // give counts that add up to 60. The keys view the names held in a.items.
  std::map<std::string_view, std::uint64_t> per_repo;
  for (const SearchItem& item : a.items) {
    keyed.push_back(&item);
    ++per_repo[item.repo];
  }
  // The whole answer is sorted before the cap, so the kept rows are the first repositories'.
  // Only the kept rows are built: an answer may hold many thousands.
  std::stable_sort(keyed.begin(), keyed.end(), [](const SearchItem* x, const SearchItem* y) { return x->repo < y->repo; });
  json rows = json::array();
  for (std::size_t i = 0; i < keyed.size() && i < limit; ++i)
    rows.push_back(search_row(item_document(*keyed[i]), kCompanyMatches, true));
  json counts = json::object();
  for (const auto& [name, n] : per_repo) counts[std::string(name)] = n;
  return json{{"ok", true},          {"sg_query", text},         {"count", a.count},
              {"limit_hit", a.limit_hit}, {"per_repo", std::move(counts)}, {"results", std::move(rows)}};
}

// Looks up the references of the symbol at a one-based line and column. Without a token, or when
// the server has no index data for the file, it turns to the search by name, whose answer carries
// a `source` member that the exact one lacks.
ToolResult sourcegraph_refs(const json& args, std::stop_token stop) {
  const std::string repo = core::string_member(args, "repo"), path = core::string_member(args, "path");
  const std::string commit = core::string_member(args, "commit"), symbol = core::string_member(args, "symbol");
  const std::uint64_t line = core::count_member(args, "line").value_or(1), col = core::count_member(args, "col").value_or(1);
  // Labels the answer with the caller's own one-based numbers, not with the zero-based ones sent
  // to the server.
  const std::string position = repo + ":" + path + ":" + std::to_string(line) + ":" + std::to_string(col);

  if (!has_token(load_sourcegraph_config())) {
    // The name has to come from the caller on this route: the symbol search refuses a blank one,
    // whereas the fallback further down derives a name from the path.
    auto found = sourcegraph_symbol_search(repo, symbol, stop);
    if (!found) return found;
    return json{{"ok", true},
                {"source", "zoekt-no-scip"},
                {"symbol", position},
                {"references", member_at(*found, {"references"})},
                {"warning", "SCIP недоступен без токена; это поиск по имени, не точные ссылки"}};
  }
  const json vars{{"repo", repo},
                  {"path", path},
                  {"line", line == 0 ? 0 : line - 1},
                  {"character", col == 0 ? 0 : col - 1},
                  {"commit", commit.empty() ? std::string("HEAD") : commit}};
  auto answer = sourcegraph_graphql_post(kRefsQuery, vars, stop);
  if (!answer) return std::unexpected(answer.error());
  if (auto e = graphql_errors(*answer)) return std::unexpected(*e);
  const json& lsif = member_at(*answer, {"data", "repository", "commit", "blob", "lsif"});
  // member_at gives null at the first gap, so an unknown repository, commit or path leads here
  // just as a file without index data does.
  if (lsif.is_null()) {
    // Without a symbol the file's stem serves as the name: src/parser.go is searched as parser.
    const std::string name = blank(symbol) ? file_stem(path) : std::string(core::trim_unicode(symbol));
    return sourcegraph_symbol_search(repo, name, stop);
  }
  json refs = json::array();
  const json& nodes = member_at(lsif, {"references", "nodes"});
  if (nodes.is_array())
    for (const json& n : nodes)
      refs.push_back({{"repo", member_at(n, {"resource", "repository", "name"})},
                      {"path", member_at(n, {"resource", "path"})},
                      {"line", one_based(member_at(n, {"range", "start", "line"}))},
                      {"col", one_based(member_at(n, {"range", "start", "character"}))}});
  // Read while `refs` still holds its rows; the result takes them over by a move.
  const std::size_t count = refs.size();
  return json{{"ok", true}, {"symbol", position}, {"count", count}, {"references", std::move(refs)}};
}

// Probes both servers and reports which search the tools would use. Failures end up as members of
// the record, not as an error. search_mode follows the token before the probes, because the tools
// choose their server by the token alone: with one set it is sourcegraph-graphql even if the
// health check failed.
json sourcegraph_status(std::stop_token stop) {
  using namespace std::chrono_literals;
  const SourcegraphConfig cfg = load_sourcegraph_config();
  json record{{"url", cfg.endpoint}, {"ok", false}};
  {
    const net::HttpClient client;
    net::HttpRequest req;
    req.url = std::string(strip_trailing_slashes(cfg.endpoint)) + "/healthz";
    req.timeouts.total = 5s;
    req.stop = stop;
    // Any HTTP answer ends the loop, even one with an error status; only a request that got no
    // answer is tried again. Three attempts of up to 5 s and pauses of 500, 1000 and 1500 ms add
    // up to about 18 s at worst.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      auto resp = client.send(req);
      if (resp) {
        record["ok"] = resp->success();
        record["status"] = resp->status;
        break;
      }
      // Holds the text of the last failed attempt and remains when a later attempt gets an answer,
      // so the outcome is to be read from `ok`.
      record["error"] = resp.error().text;
      if (!rt::pause_for(std::chrono::milliseconds(500 * attempt), stop)) break;
    }
  }
  const bool token = has_token(cfg);
  record["token"] = token;
  const std::string zoekt = zoekt_base_url();
  record["zoekt_url"] = zoekt;
  bool zoekt_ok = false;
  // Once a stop is raised the second probe is left out, and zoekt_ok stays false without the
  // server having been asked.
  if (!stop.stop_requested()) {
    const net::HttpClient client;
    net::HttpRequest req;
    req.url = zoekt + "/";
    req.timeouts.total = 2s;
    req.stop = stop;
    auto resp = client.send(req);
    zoekt_ok = resp && resp->success();
  }
  record["zoekt_ok"] = zoekt_ok;
  if (token) {
    record["search_mode"] = "sourcegraph-graphql";
    record["note"] = "Sourcegraph GraphQL + SCIP";
  } else if (zoekt_ok) {
    record["search_mode"] = "zoekt-fallback";
    record["note"] = "Токена нет: кросс-репо поиск через локальный zoekt 6070; SCIP-ссылки приблизительные";
  } else {
    record["search_mode"] = "unavailable";
    record["note"] = "Нет ни токена, ни zoekt";
  }
  return record;
}

}  // namespace qyx::search
