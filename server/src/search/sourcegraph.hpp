// Where the Sourcegraph instance and the zoekt web server are, which token Sourcegraph gets, and
// the one GraphQL transport of the model's Sourcegraph tools. Every setting is read afresh on
// every call (environment and data_dir/sourcegraph.json, which the system never writes).
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qyx::search {

// The model's tools: SRC_ENDPOINT / SRC_ACCESS_TOKEN, overridden key by key by the file's
// non-blank `url` / `token`, and those by non-blank QYX_SG_URL / QYX_SG_TOKEN. Configured when
// the token is not blank.
struct SourcegraphConfig {
  std::string endpoint;  // "http://localhost:7080" when nothing says otherwise
  std::string token;
};

// The HTTP search endpoint: url without trailing "/"; either member may be empty.
struct SourcegraphSettings {
  std::string url;
  std::string token;
};

SourcegraphConfig load_sourcegraph_config();
// The file's `url` (trailing "/" removed) and `token` when both are strings; blank ones kept.
std::optional<SourcegraphSettings> read_sourcegraph_json();
// QYX_SG_URL / QYX_SG_TOKEN (blank = unset) over the file; nothing when neither says anything.
std::optional<SourcegraphSettings> sourcegraph_settings();
// QYX_ZOEKT_URL when not blank, else "http://127.0.0.1:6070".
std::string zoekt_base_url();

inline constexpr const char* kSourcegraphNoToken =
    "Sourcegraph token не настроен (QYX_SG_TOKEN или data_dir/sourcegraph.json)";

// Every trailing "/" removed.
std::string_view strip_trailing_slashes(std::string_view s);

// The member reached through `keys` in turn; null where a level is missing or not an object.
const nlohmann::json& member_at(const nlohmann::json& v, std::initializer_list<const char*> keys);

// "404 Not Found": the status and its standard phrase, "<unknown status code>" without one.
std::string status_with_reason(int status);

// Whether `value` may stand in a header field: no control character but horizontal tab, no DEL.
bool header_value_allowed(std::string_view value);

// POST {endpoint}/.api/graphql with {"query","variables"}, 60 s in all; the answer parsed, GraphQL
// `errors` included, or an error text ("HTTP <n>: " and the body's first 200 characters for a
// status outside 2xx).
std::expected<nlohmann::json, std::string> sourcegraph_graphql_post(std::string_view query,
                                                                    const nlohmann::json& variables,
                                                                    std::stop_token stop = {});
// The same exchange with the answer's text not yet parsed (invalid UTF-8 replaced), for a caller
// that reads a large answer without making a document of it.
std::expected<std::string, std::string> sourcegraph_graphql_post_text(std::string_view query,
                                                                      const nlohmann::json& variables,
                                                                      std::stop_token stop = {});

}  // namespace qyx::search
