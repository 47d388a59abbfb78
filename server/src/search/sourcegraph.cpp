/*
 * Works out where Sourcegraph and zoekt are and which token to send, and carries GraphQL queries
 * to Sourcegraph. Two views of the settings exist side by side: load_sourcegraph_config lays the
 * file and the QYX_SG_ variables over defaults, while sourcegraph_settings knows no defaults and
 * may return nothing. Both read the same file and ignore blank QYX_SG_ values. The transport loads
 * the first view for each request, refuses a token it cannot send, then posts; the parsing variant
 * is a thin layer over the text one.
 */
#include "search/sourcegraph.hpp"

#include <chrono>

#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"

namespace qyx::search {
namespace {

using nlohmann::json;

constexpr const char* kDefaultEndpoint = "http://localhost:7080";
constexpr const char* kDefaultZoekt = "http://127.0.0.1:6070";
constexpr std::size_t kErrorBodyChars = 200;

bool blank(std::string_view s) { return core::trim_unicode(s).empty(); }

// The settings file as a JSON value; nothing when it is missing, unreadable or not JSON.
std::optional<json> settings_file() {
  auto text = core::read_file(base::resolve_data_dir() / "sourcegraph.json");
  if (!text) return std::nullopt;
  auto doc = core::parse_json(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// One null test tells a caller that the document is no object, the key is missing or the value is
// no string. The pointer reaches into `doc` and must not outlive it.
const json* string_member(const json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? &*it : nullptr;
}

// Blankness is judged on the trimmed text, but the value comes back untrimmed.
std::optional<std::string> env_not_blank(const char* name) {
  auto v = core::env_get(name);
  if (!v || blank(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // The result views the caller's characters, so a caller that keeps it must copy it into a
  // string.
  return s;
}

SourcegraphConfig load_sourcegraph_config() {
  SourcegraphConfig c;
  // The lowest layer; each later block overwrites it, so the order of the blocks is the
  // precedence. The two keys are independent: the address may come from the file while the token
  // comes from the environment.
  c.endpoint = core::env_get("SRC_ENDPOINT").value_or(kDefaultEndpoint);
  c.token = core::env_get("SRC_ACCESS_TOKEN").value_or("");
  if (auto doc = settings_file()) {
    if (const json* url = string_member(*doc, "url"); url && !blank(url->get_ref<const std::string&>()))
      c.endpoint = url->get<std::string>();
    if (const json* token = string_member(*doc, "token"); token && !blank(token->get_ref<const std::string&>()))
      c.token = token->get<std::string>();
  }
  // The settings the README names, which the HTTP search reads too, come first: one address for
  // the model's tools, the status and the search.
  if (auto url = env_not_blank("QYX_SG_URL")) c.endpoint = std::move(*url);
  if (auto token = env_not_blank("QYX_SG_TOKEN")) c.token = std::move(*token);
  return c;
}

std::optional<SourcegraphSettings> read_sourcegraph_json() {
  auto doc = settings_file();
  if (!doc) return std::nullopt;
  const json* url = string_member(*doc, "url");
  const json* token = string_member(*doc, "token");
  // A file with only one of the two strings counts as saying nothing, so sourcegraph_settings gets
  // neither value from it.
  if (!url || !token) return std::nullopt;
  return SourcegraphSettings{std::string(strip_trailing_slashes(url->get_ref<const std::string&>())),
                             token->get<std::string>()};
}

std::optional<SourcegraphSettings> sourcegraph_settings() {
  const auto env_url = env_not_blank("QYX_SG_URL");
  const auto env_token = env_not_blank("QYX_SG_TOKEN");
  // The file fills in only what the environment leaves open. With both variables set it is not
  // opened; with one set, the other value comes from the file or is empty.
  if (!env_url && !env_token) return read_sourcegraph_json();
  if (env_url && env_token) return SourcegraphSettings{std::string(strip_trailing_slashes(*env_url)), *env_token};
  const auto file = read_sourcegraph_json();
  if (env_token) return SourcegraphSettings{file ? file->url : std::string(), *env_token};
  return SourcegraphSettings{std::string(strip_trailing_slashes(*env_url)), file ? file->token : std::string()};
}

std::string zoekt_base_url() { return env_not_blank("QYX_ZOEKT_URL").value_or(kDefaultZoekt); }

const json& member_at(const json& v, std::initializer_list<const char*> keys) {
  // Static, so that the reference returned for a missing level stays valid after the call. A found
  // member is a reference into `v`, which therefore has to outlive its use.
  static const json null_value;
  const json* cur = &v;
  for (const char* k : keys) {
    if (!cur->is_object()) return null_value;
    auto it = cur->find(k);
    if (it == cur->end()) return null_value;
    cur = &*it;
  }
  return *cur;
}

std::string status_with_reason(int status) {
  const std::string_view phrase = net::reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

bool header_value_allowed(std::string_view value) {
  // As unsigned char, bytes from 0x80 up pass the test. Where char is signed they would be
  // negative, and UTF-8 text would be refused as control characters.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::expected<std::string, std::string> sourcegraph_graphql_post_text(std::string_view query, const json& variables,
                                                                      std::stop_token stop) {
  const SourcegraphConfig cfg = load_sourcegraph_config();
  if (blank(cfg.token)) return std::unexpected(kSourcegraphNoToken);
  // libcurl would pass a line break on into the head; the request is refused before it leaves.
  if (!header_value_allowed(cfg.token)) return std::unexpected("invalid header value: authorization");
  const json body{{"query", std::string(query)}, {"variables", variables}};
  net::HttpRequest req;
  req.method = "POST";
  // Stripping keeps an endpoint written with a final slash from giving a double slash before .api.
  req.url = std::string(strip_trailing_slashes(cfg.endpoint)) + "/.api/graphql";
  req.headers.set("authorization", "token " + cfg.token);
  req.headers.set("content-type", "application/json");
  // The replace handler puts U+FFFD in place of invalid UTF-8 in the query or variables; the
  // library's default handler would throw here.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  req.timeouts.total = std::chrono::seconds(60);
  req.stop = std::move(stop);
  const net::HttpClient client;
  auto resp = client.send(req);
  if (!resp) return std::unexpected(resp.error().text);
  // Done before the status check, so that the excerpt in an error text is valid UTF-8 as well.
  std::string text = core::utf8_lossy(resp->body);
  if (!resp->success())
    return std::unexpected("HTTP " + std::to_string(resp->status) + ": " +
                           std::string(core::utf8_prefix(text, kErrorBodyChars)));
  return text;
}

std::expected<json, std::string> sourcegraph_graphql_post(std::string_view query, const json& variables,
                                                          std::stop_token stop) {
  auto text = sourcegraph_graphql_post_text(query, variables, std::move(stop));
  if (!text) return std::unexpected(text.error());
  auto doc = core::parse_json(*text);
  if (!doc) return std::unexpected(doc.error().text);
  return std::move(*doc);
}

}  // namespace qyx::search
