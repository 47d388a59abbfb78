/*
 * Searches code across repositories and gives two different back ends one answer shape. The
 * handler reads the settings, picks Sourcegraph when they exist and zoekt otherwise, and wraps the
 * resulting hits or error text in a JSON object. Both searches return the same Hits type, so the
 * handler need not know which one ran, except to label the answer. Only a bad query string is
 * refused with an error reply by the handler itself.
 */
#include "api/sg_search_routes.hpp"

#include <algorithm>
#include <chrono>

#include "api/chat_frame.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "common/net/query_fields.hpp"
#include "search/sourcegraph.hpp"
#include "search/zoekt.hpp"

namespace qyx::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The user's text travels as the variable $q and is never spliced into the query, so quotes or
// braces in it cannot break the GraphQL syntax.
constexpr const char* kSgDocument =
    "query($q: String!) { search(query: $q, version: V3) { results { results { __typename ... on FileMatch { file "
    "{ path url } repository { name } lineMatches { preview lineNumber } } } } } }";
constexpr std::uint64_t kDefaultCount = 10;
constexpr std::uint64_t kMaxSgCount = 50;

// A missing or mistyped field becomes empty text, where a bare get would throw and lose the other
// hits.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

ordered_json hit(json repo, json path, json url, json line, json preview) {
  ordered_json h;
  h["repo"] = std::move(repo);
  h["path"] = std::move(path);
  h["url"] = std::move(url);
  h["line"] = std::move(line);
  h["preview"] = std::move(preview);
  return h;
}

using Hits = std::expected<ordered_json, std::string>;

// The count becomes part of the search text after clamping: " foo " with 500 is sent as "foo
// count:50", and 0 is sent as "count:1".
Hits sourcegraph_hits(const search::SourcegraphSettings& sg, std::string_view q, std::uint64_t count) {
  count = std::clamp<std::uint64_t>(count, 1, kMaxSgCount);
  const std::string text = std::string(core::trim_unicode(q)) + " count:" + std::to_string(count);
  // A token with a line break would end the header early; it is refused before anything is sent.
  if (!search::header_value_allowed(sg.token)) return std::unexpected("sg http: invalid header value: authorization");
  net::HttpRequest req;
  req.method = "POST";
  req.url = sg.url + "/.api/graphql";
  req.headers.set("Authorization", "token " + sg.token);
  req.headers.set("Content-Type", "application/json");
  // The replace handler matters because dump throws by default on text that is not valid UTF-8,
  // and q comes from the request.
  req.body = json{{"query", kSgDocument}, {"variables", {{"q", text}}}}.dump(-1, ' ', false, json::error_handler_t::replace);
  req.timeouts.total = std::chrono::seconds(30);
  const net::HttpClient client;
  auto resp = client.send(req);
  if (!resp) return std::unexpected("sg http: " + resp.error().text);
  if (!resp->success()) return std::unexpected("sg HTTP " + search::status_with_reason(resp->status));
  auto doc = core::parse_json(core::utf8_lossy(resp->body));
  if (!doc) return std::unexpected("sg json: " + doc.error().text);
  // GraphQL can report a failure under HTTP 200, so the status check above is not enough. An
  // errors member fails the whole search, even with data beside it.
  if (doc->is_object())
    if (auto it = doc->find("errors"); it != doc->end())
      return std::unexpected("sg graphql: " + it->dump(-1, ' ', false, json::error_handler_t::replace));
  ordered_json hits = ordered_json::array();
  // Anything but an array here gives an empty list of hits, not an error.
  const json& items = search::member_at(*doc, {"data", "search", "results", "results"});
  if (items.is_array())
    for (const json& item : items) {
      const json& type = search::member_at(item, {"__typename"});
      if (!type.is_string() || type.get_ref<const std::string&>() != "FileMatch") continue;
      const json& lines = search::member_at(item, {"lineMatches"});
      const json first = lines.is_array() && !lines.empty() ? lines[0] : json();
      const json& number = search::member_at(first, {"lineNumber"});
      const std::int64_t line = number.is_number_integer() ? number.get<std::int64_t>() + 1 : 0;
      hits.push_back(hit(text_of(search::member_at(item, {"repository", "name"})), text_of(search::member_at(item, {"file", "path"})),
                         text_of(search::member_at(item, {"file", "url"})), line,
                         std::string(core::trim_unicode(text_of(search::member_at(first, {"preview"}))))));
    }
  return hits;
}

// Rows must hold repo, path and matches, because operator[] on a const json does not check for a
// missing key. The url is empty here, and a row without matches gets null for line and preview,
// unlike the 0 and empty text of the Sourcegraph hits.
Hits zoekt_hits(std::string_view q, std::uint64_t count) {
  auto found = search::zoekt_search(q, count);
  if (!found) return std::unexpected(found.error());
  ordered_json hits = ordered_json::array();
  for (const json& row : (*found)["results"]) {
    const json& matches = row["matches"];
    const bool any = matches.is_array() && !matches.empty();
    hits.push_back(hit(row["repo"], row["path"], "", any ? matches[0]["line"] : json(), any ? matches[0]["text"] : json()));
  }
  return hits;
}

}  // namespace

net::Response handle_sg_search(const AppState&, net::Request& req) {
  auto fields = net::query_fields(req, {{"q", true}, {"count", false}});
  if (!fields) return fields.error();
  std::uint64_t count = kDefaultCount;
  if (auto it = fields->find("count"); it != fields->end()) {
    auto n = net::query_unsigned(it->second);
    if (!n) return n.error();
    count = *n;
  }
  const std::string q = fields->at("q");
  return guarded([&]() -> net::Response {
    const bool configured = search::sourcegraph_settings().has_value();
    // Asked again: the file may change between the two reads, and the path follows the second.
    const auto sg = search::sourcegraph_settings();
    Hits hits = sg ? sourcegraph_hits(*sg, q, count) : zoekt_hits(q, count);
    ordered_json answer;
    answer["configured"] = configured;
    // A failed search carries error and an empty results array, so a client can loop over results
    // either way; fallback and source are present only on success.
    if (!hits) {
      answer["results"] = ordered_json::array();
      answer["error"] = hits.error();
    } else {
      answer["fallback"] = !configured;
      answer["source"] = configured ? "sourcegraph" : "zoekt";
      answer["results"] = std::move(*hits);
    }
    return net::Response::json_text(200, answer.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  });
}

}  // namespace qyx::api
