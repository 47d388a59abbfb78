/*
 * Answers the code index's build, query and graph requests through one shared path. with_request
 * reads the body, checks the project path and runs the route's own lambda; index_answer then wraps
 * what the index returned. The lambdas hold only what differs: which index function is called and
 * which limits apply. The graph route serves two kinds of answer, a map of the whole project or
 * the graph around one target.
 */
#include "api/aoci_routes.hpp"

#include <algorithm>

#include "api/chat_frame.hpp"
#include "common/core/record_reader.hpp"
#include "index-core/index_build.hpp"
#include "index-core/module_graph.hpp"
#include "index-core/project_map.hpp"
#include "index-core/query_engine.hpp"

namespace qyx::core {
inline constexpr FieldOps kAociReqFields[] = {
    required<&api::AociReq::project>("project"), field<&api::AociReq::force>("force"),
    field<&api::AociReq::query>("query"),        field<&api::AociReq::layer>("layer"),
    field<&api::AociReq::limit>("limit"),        field<&api::AociReq::target>("target"),
    field<&api::AociReq::direction>("direction"), field<&api::AociReq::depth>("depth"),
    field<&api::AociReq::mode>("mode"),
};
inline constexpr RecordSpec kAociReqSpec{"AociReq", kAociReqFields};
template <>
struct RecordTraits<api::AociReq> : RecordOf<kAociReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

namespace {

constexpr std::uint64_t kDefaultQueryLimit = 8;
constexpr std::uint64_t kMaxQueryLimit = 100;
constexpr std::uint64_t kDefaultMapFiles = 140;
constexpr std::uint64_t kMinMapFiles = 10;
constexpr std::uint64_t kMaxMapFiles = 400;
constexpr std::uint64_t kMaxMapSymbols = 1200;
constexpr std::uint64_t kMaxGraphDepth = 6;

// The operation's object as it is, or {"ok":false,"error":text} in that order; 200 either way.
net::Response index_answer(const std::expected<nlohmann::json, std::string>& r) {
  if (r) return net::Response::json(200, *r);
  return net::Response::json(200, nlohmann::ordered_json{{"ok", false}, {"error", r.error()}});
}

// The order matters: work sees only a body that was read and a project path that was not refused.
// Both refusals return early with their own reply, while an error returned by work goes through
// index_answer and keeps status 200.
template <class Work>
net::Response with_request(net::Request& req, Work&& work) {
  auto body = extract_aoci_request(req);
  if (!body) return body.error();
  if (auto bad = project_path_refusal(body->project)) return *bad;
  return guarded([&]() -> net::Response { return index_answer(work(*body)); });
}

}  // namespace

std::expected<AociReq, net::ErrorReply> extract_aoci_request(const net::Request& req) {
  return record_body<AociReq>(req);
}

// An absent limit gives 8, 0 is raised to 1 and 500 is cut to 100.
std::uint64_t aoci_query_limit(const AociReq& r) {
  return std::clamp<std::uint64_t>(r.limit.value_or(kDefaultQueryLimit), 1, kMaxQueryLimit);
}

// The comparisons are exact, so a mode of "Map" does not count and the request goes to the module
// graph.
bool is_map_request(const AociReq& r) { return r.mode == "map" || r.target == "__map__" || r.target == "*"; }

MapBudget aoci_map_budget(const AociReq& r) {
  // Only a given limit is clamped; the default already lies in the range. A limit of 5 gives 10
  // files and 60 symbols, none gives 140 and 840, and 300 gives 300 files but 1200 symbols, since
  // the symbol cap takes over above 200 files.
  const std::uint64_t files = r.limit ? std::clamp(*r.limit, kMinMapFiles, kMaxMapFiles) : kDefaultMapFiles;
  return {static_cast<std::size_t>(files), static_cast<std::size_t>(std::min(files * 6, kMaxMapSymbols))};
}

std::uint64_t aoci_graph_depth(const AociReq& r) { return std::clamp<std::uint64_t>(r.depth.value_or(1), 1, kMaxGraphDepth); }

// The build runs here, on the request's own thread: the listener's other threads keep
// answering, and builds of one project queue on the index's own lock.
net::Response handle_aoci_build(const AppState&, net::Request& req) {
  return with_request(req, [](const AociReq& r) {
    index::BuildOptions options;
    options.force = r.force;
    return index::build_index(r.project, options);
  });
}

net::Response handle_aoci_query(const AppState&, net::Request& req) {
  return with_request(req, [](const AociReq& r) {
    return index::query_index(r.project, r.query, r.layer, aoci_query_limit(r), 0);
  });
}

net::Response handle_aoci_graph(const AppState&, net::Request& req) {
  return with_request(req, [](const AociReq& r) {
    // Checked first, so the targets "*" and "__map__" are never looked up as modules; direction
    // and depth play no part in a map.
    if (is_map_request(r)) {
      const MapBudget b = aoci_map_budget(r);
      return index::build_project_map(r.project, b.files, b.symbols);
    }
    return index::module_graph(r.project, r.target, r.direction, aoci_graph_depth(r));
  });
}

}  // namespace qyx::api
