/*
 * Sends a query to zoekt's HTTP search and reduces the JSON answer to files with their matching
 * lines. The trimming entry hands over to the exact one, which encodes the query, sends it and
 * builds one row per file. Transport, status and parse failures become error texts, while missing
 * or oddly typed members inside a parsed answer turn into defaults, so one malformed match does
 * not lose the rest.
 */
#include "search/zoekt.hpp"

#include <chrono>
#include <limits>

#include "common/core/json_read.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "search/sourcegraph.hpp"

namespace qyx::search {
namespace {

using nlohmann::json;

// Gives 0 when there is no usable number. An unsigned value above the signed 64-bit maximum also
// becomes 0, since a plain cast would turn it negative.
std::int64_t line_number(const json& m) {
  if (!m.is_object()) return 0;
  auto it = m.find("LineNum");
  if (it == m.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// zoekt's fragments cut the line around each hit: Pre and Match of each in turn, then the last
// fragment's Post, give the line back whole.
std::string fragment_text(const json& m) {
  if (!m.is_object()) return {};
  auto it = m.find("Fragments");
  if (it == m.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return {};
  std::string out;
  for (const json& f : *it) out += core::string_member(f, "Pre") + core::string_member(f, "Match");
  if (!it->empty()) out += core::string_member(it->back(), "Post");
  return out;
}

json file_row(const json& fm) {
  json matches = json::array();
  if (fm.is_object()) {
    auto it = fm.find("Matches");
    if (it != fm.end() && it->is_array())
      for (std::size_t i = 0; i < it->size() && i < kZoektMaxMatches; ++i)
        matches.push_back({{"line", line_number((*it)[i])}, {"text", fragment_text((*it)[i])}});
  }
  return {{"repo", core::string_member(fm, "Repo")}, {"path", core::string_member(fm, "FileName")}, {"matches", std::move(matches)}};
}

}  // namespace

std::string url_encode_query(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case: every byte becomes three characters, as when the two bytes C3 A9 turn into
  // "%C3%A9".
  out.reserve(text.size() * 3);
  // The byte must be unsigned: as a negative char, C3 shifted right by 4 would index before kHex
  // instead of giving 12, the digit "C".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<json, std::string> zoekt_search(std::string_view query, std::uint64_t wanted, std::stop_token stop) {
  const std::string q(core::trim_unicode(query));
  if (q.empty()) return std::unexpected("query пуст");
  return zoekt_search_exact(q, wanted, std::move(stop));
}

std::expected<json, std::string> zoekt_search_exact(const std::string& q, std::uint64_t wanted, std::stop_token stop) {
  if (q.empty()) return std::unexpected("query пуст");
  // A request for 0 files asks for 1, 40 stays 40, and 250 becomes 100.
  const std::uint64_t num = wanted == 0 ? 1 : std::min<std::uint64_t>(wanted, kZoektMaxFiles);
  net::HttpRequest req;
  req.url = std::string(strip_trailing_slashes(zoekt_base_url())) + "/search?q=" + url_encode_query(q) +
            "&num=" + std::to_string(num) + "&format=json";
  req.timeouts.total = std::chrono::seconds(30);
  req.stop = std::move(stop);
  const net::HttpClient client;
  auto resp = client.send(req);
  if (!resp) return std::unexpected("zoekt http: " + resp.error().text);
  if (!resp->success()) return std::unexpected("zoekt HTTP " + status_with_reason(resp->status));
  // Matched lines can come from files in any encoding, so the body is made valid UTF-8 before it
  // is parsed.
  auto doc = core::parse_json(core::utf8_lossy(resp->body));
  if (!doc) return std::unexpected("zoekt json: " + doc.error().text);

  // An answer without a result.FileMatches array is still a success, with count 0 and an empty
  // list.
  json results = json::array();
  if (doc->is_object()) {
    auto r = doc->find("result");
    if (r != doc->end() && r->is_object()) {
      auto fms = r->find("FileMatches");
      if (fms != r->end() && fms->is_array())
        for (const json& fm : *fms) {
          // The cap is applied again here, so the result stays bounded even if the server returns
          // more than `num` files.
          if (results.size() >= kZoektMaxFiles) break;
          results.push_back(file_row(fm));
        }
    }
  }
  const std::size_t count = results.size();
  return json{{"ok", true}, {"source", "zoekt-no-token"}, {"query", q}, {"count", count}, {"results", std::move(results)}};
}

}  // namespace qyx::search
