// POST /api/aoci/build, /api/aoci/query and /api/aoci/graph: one request record for the three,
// the clamps of each, then one call of the code index. A failure of the index is answered in
// the body ({"ok":false,"error":...}, status 200); only a body that cannot be read is refused.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"
#include "common/net/json_body.hpp"

namespace qyx::api {

// The body of all three routes; `project` is required, the rest default.
struct AociReq {
  std::string project;
  bool force = false;
  std::string query;
  std::string layer;
  std::optional<std::uint64_t> limit;
  std::string target;
  std::string direction;
  std::optional<std::uint64_t> depth;
  std::string mode;
};

std::expected<AociReq, net::ErrorReply> extract_aoci_request(const net::Request& req);

// The numbers the index is called with, after the clamps.
std::uint64_t aoci_query_limit(const AociReq& r);  // 8 when absent, then 1..100
struct MapBudget {
  std::size_t files;
  std::size_t symbols;
};
// "map" (exactly) as the mode, or "__map__" / "*" as the target.
bool is_map_request(const AociReq& r);
MapBudget aoci_map_budget(const AociReq& r);    // files 140 or limit in 10..400; symbols 6x, at most 1200
std::uint64_t aoci_graph_depth(const AociReq& r);  // 1 when absent, then 1..6

net::Response handle_aoci_build(const AppState& state, net::Request& req);
net::Response handle_aoci_query(const AppState& state, net::Request& req);
net::Response handle_aoci_graph(const AppState& state, net::Request& req);

}  // namespace qyx::api
