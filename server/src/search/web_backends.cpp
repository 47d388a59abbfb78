/*
 * Searches the web through a SearXNG server first and DeepSeek second, and fetches pages through
 * DeepSeek. install_web_backends registers the two entry points, which take their addresses from
 * the environment and the DeepSeek key from there or from the saved model profiles. Both searches
 * reduce their answers to JSON hits that share the title, url, snippet and source fields, so a
 * caller can read either kind. Failures travel as text that names the backend and, for a request,
 * the stage that failed.
 */
#include "search/web_backends.hpp"

#include <chrono>

#include "common/core/env.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "common/net/http_server.hpp"
#include "llm/profile_store.hpp"

namespace qyx::search {

namespace {

using nlohmann::json;

constexpr std::size_t kSearxMaxHits = 20;
constexpr std::size_t kDeepseekMaxCount = 50;
constexpr std::size_t kDeepseekQueryChars = 128;
constexpr std::size_t kSearxSnippetChars = 300;
constexpr std::size_t kDeepseekSnippetChars = 400;
constexpr const char* kNoBaseUrl = "DeepSeek base URL не настроен";

// A variable holding only white space counts as unset, so a lookup goes on to its next source. The
// value comes back trimmed.
std::optional<std::string> env_nonblank(const char* name) {
  auto v = core::env_get(name);
  if (!v) return std::nullopt;
  std::string t(core::trim_unicode(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string status_text(const net::HttpResponse& r) {
  const std::string_view reason = net::reason_phrase(r.status);
  return std::to_string(r.status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// A missing, null or numeric field reads as empty text, so one odd field doesn't cost the whole
// hit.
std::string text_or_empty(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Form encoding of a query value: unreserved bytes kept, blanks as "+", the rest as %XX.
std::string form_value(std::string_view s) {
  std::string out;
  // Splits at blanks because percent encoding alone would write them as %20. A literal plus must
  // be encoded, or it would be read back as a blank: "c++ map" becomes "c%2B%2B+map".
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t j = s.find(' ', i);
    out += net::percent_encode(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    out.push_back('+');
    i = j + 1;
  }
  return out;
}

// A POST of a JSON body with the key; the parsed answer or "<prefix> http|HTTP|json: ...".
std::expected<json, std::string> deepseek_post(const std::string& url, const std::string& key, const json& body,
                                               std::chrono::seconds limit, std::string_view prefix) {
  net::HttpClient client;
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.set("Authorization", "Bearer " + key);
  req.headers.set("Content-Type", "application/json");
  // The replace handler puts U+FFFD in place of invalid UTF-8; with the default handler dump would
  // throw out of a function that reports its errors by value.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  req.timeouts.total = limit;
  auto r = client.send(req);
  if (!r) return std::unexpected(std::string(prefix) + " http: " + r.error().text);
  if (!r->success()) return std::unexpected(std::string(prefix) + " HTTP " + status_text(*r));
  auto v = core::parse_json(r->body);
  if (!v) return std::unexpected(std::string(prefix) + " json: " + v.error().text);
  return std::move(*v);
}

std::expected<std::vector<json>, std::string> searx_search(std::string_view query, std::size_t limit) {
  std::string base = core::env_get("QYX_SEARX_URL").value_or("http://localhost:8085");
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpClient client;
  net::HttpRequest req;
  req.url = base + "/search?q=" + form_value(query) + "&format=json";
  req.timeouts.total = std::chrono::seconds(20);
  auto r = client.send(req);
  if (!r) return std::unexpected("searx http: " + r.error().text);
  if (!r->success()) return std::unexpected("searx HTTP " + status_text(*r));
  auto v = core::parse_json(r->body);
  if (!v) return std::unexpected("searx json: " + v.error().text);
  std::vector<json> hits;
  const std::size_t cap = std::min(limit, kSearxMaxHits);
  // An answer without a "results" array gives an empty list, not an error, and
  // searx_then_deepseek_search then tries DeepSeek.
  if (auto res = v->is_object() ? v->find("results") : v->end(); v->is_object() && res != v->end() && res->is_array())
    for (const json& e : *res) {
      const json obj = e.is_object() ? e : json::object();
      hits.push_back(json{{"snippet", std::string(core::utf8_prefix(text_or_empty(obj, "content"), kSearxSnippetChars))},
                          {"source", "searxng"},
                          {"title", text_or_empty(obj, "title")},
                          {"url", text_or_empty(obj, "url")}});
      // After the append: a limit of 0 still gives one hit.
      if (hits.size() >= cap) break;
    }
  return hits;
}

std::expected<std::vector<json>, std::string> deepseek_search(std::string_view query, std::size_t limit) {
  auto key = deepseek_api_key();
  if (!key) return std::unexpected(std::string("DeepSeek search: API key не настроен"));
  auto url = deepseek_search_url();
  if (!url) return std::unexpected(std::string("deepseek search http: ") + kNoBaseUrl);
  // Keeps the requested count between 1 and 50: 0 becomes 1 and 200 becomes 50. It only goes into
  // the request; the loop below keeps each entry that comes back.
  const std::size_t count = limit == 0 ? 1 : std::min(limit, kDeepseekMaxCount);
  auto v = deepseek_post(*url, *key,
                         json{{"count", count},
                              {"need_content", true},
                              {"query", std::string(core::utf8_prefix(query, kDeepseekQueryChars))}},
                         std::chrono::seconds(25), "deepseek search");
  if (!v) return std::unexpected(std::move(v.error()));
  std::vector<json> hits;
  if (auto res = v->is_object() ? v->find("results") : v->end(); v->is_object() && res != v->end() && res->is_array())
    for (const json& e : *res) {
      const json obj = e.is_object() ? e : json::object();
      std::string snippet;
      // A string snippet wins even when empty; the summary stands in only when the field is
      // missing or not a string.
      if (auto s = obj.find("snippet"); s != obj.end() && s->is_string()) snippet = s->get<std::string>();
      else snippet = text_or_empty(obj, "summary");
      auto score = obj.find("rerank_score");
      hits.push_back(json{{"rerank_score", score != obj.end() ? *score : json(nullptr)},
                          {"snippet", std::string(core::utf8_prefix(snippet, kDeepseekSnippetChars))},
                          {"source", "deepseek"},
                          {"summary", text_or_empty(obj, "summary")},
                          {"title", text_or_empty(obj, "title")},
                          {"url", text_or_empty(obj, "url")}});
    }
  // Unlike in searx_search, an empty list is an error here, so success means at least one hit.
  if (hits.empty()) return std::unexpected(std::string("deepseek search: пустой результат"));
  return hits;
}

}  // namespace

std::optional<std::string> deepseek_api_key() {
  if (auto k = env_nonblank("QYX_DEEPSEEK_API_KEY")) return k;
  if (auto k = env_nonblank("DEEPSEEK_API_KEY")) return k;
  // Takes the first profile with a nonblank key whose base address contains "deepseek" in any
  // letter case, so a key saved for a different address is passed over.
  for (const llm::Profile& p : llm::load_llm_profiles().profiles) {
    std::string key(core::trim_unicode(p.apiKey));
    if (!key.empty() && core::contains(core::ascii_lower(p.apiBase), "deepseek")) return key;
  }
  return std::nullopt;
}

// Trailing slashes go so that the paths appended below don't begin with a double slash; a value of
// slashes alone counts as unset.
std::optional<std::string> deepseek_base_url() {
  auto base = env_nonblank("QYX_DEEPSEEK_BASE_URL");
  if (!base) return std::nullopt;
  while (!base->empty() && base->back() == '/') base->pop_back();
  if (base->empty()) return std::nullopt;
  return base;
}

// A full address from its own variable is used as it stands; only the base address gets the path
// appended. With neither set, deepseek_search reports kNoBaseUrl.
std::optional<std::string> deepseek_search_url() {
  if (auto u = core::env_get("QYX_DEEPSEEK_SEARCH_URL")) return u;
  if (auto b = deepseek_base_url()) return *b + "/v1/tools/search";
  return std::nullopt;
}

std::optional<std::string> deepseek_fetch_url() {
  if (auto u = core::env_get("QYX_DEEPSEEK_FETCH_URL")) return u;
  if (auto b = deepseek_base_url()) return *b + "/v1/tools/fetch";
  return std::nullopt;
}

WebSearchResult searx_then_deepseek_search(std::string_view query, std::size_t limit) {
  auto searx = searx_search(query, limit);
  if (searx && !searx->empty()) return std::move(*searx);
  auto deep = deepseek_search(query, limit);
  if (deep) return std::move(*deep);
  // Reached only when DeepSeek failed too. If SearXNG also failed, both reasons are joined; if it
  // answered without hits, the result is an empty list and DeepSeek's error is dropped.
  if (!searx) return std::unexpected(searx.error() + "; deepseek fallback: " + deep.error());
  return std::vector<json>{};
}

FetchResult deepseek_fetch_page(std::string_view url) {
  auto key = deepseek_api_key();
  if (!key) return std::unexpected(std::string(kDeepseekFetchNoKey));
  auto endpoint = deepseek_fetch_url();
  if (!endpoint) return std::unexpected(std::string("deepseek fetch http: ") + kNoBaseUrl);
  auto v = deepseek_post(*endpoint, *key, json{{"url", std::string(url)}}, std::chrono::seconds(35), "deepseek fetch");
  if (!v) return std::unexpected(std::move(v.error()));
  auto content = v->is_object() ? v->find("content") : v->end();
  // The order of the tests matters: content is read only once it is known to be a real member and
  // a string, since get_ref throws on another type.
  if (!v->is_object() || content == v->end() || !content->is_string() || content->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("deepseek fetch: пустой контент"));
  return "DEEPSEEK FETCH\n" + content->get<std::string>();
}

// Only the functions are handed over; the key and addresses are looked up when they run, so
// installing needs no configuration to be present.
void install_web_backends() {
  install_web_search(searx_then_deepseek_search);
  install_deepseek_fetch(deepseek_fetch_page);
}

}  // namespace qyx::search
