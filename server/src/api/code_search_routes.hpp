// POST /api/code/search: the agent's local code search for a caller of the API. The body is
// shaped into the search's arguments; the search (ripgrep on the desktop client through the
// hub, the code index for symbols, saved searches) answers with one JSON object, sent as it is.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"
#include "common/net/json_body.hpp"

namespace qyx::api {

// `project` and `query` are required.
struct CodeSearchReq {
  std::string project;
  std::string query;
  std::optional<std::uint64_t> limit;
  std::string saved;
};

std::expected<CodeSearchReq, net::ErrorReply> extract_code_search_req(const net::Request& req);

// {"query", "limit" (20 when absent), "saved"}: `project` travels beside them.
nlohmann::json code_search_args(const CodeSearchReq& r);

net::Response handle_code_search(const AppState& state, net::Request& req);

}  // namespace qyx::api
