/*
 * Serves the code index tools on the server and passes the other names of its group to the
 * client-side tools. t2a_dispatch checks ownership, works out the base folder and picks an arm. A
 * query or a graph first goes through indexed_project, which may build a missing index during the
 * call; the health check skips that step. Query results are re-ranked here, and a thin graph is
 * joined with one of the other direction. A failed build, query or first graph comes back as JSON
 * with `error` and `ok` false.
 */
#include "tier2/t2a_dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "agent/assist_text.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "context/project_path.hpp"
#include "tier2/code_search_tools.hpp"
#include "tier2/index_ops.hpp"
#include "tier2/saved_search_tools.hpp"
#include "tier2/status_tools.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The entry `.qyx` is taken as the sign of an index. The error_code form doesn't throw, so a path
// that can't be examined counts as having none.
bool qyx_exists(const std::string& project) {
  std::error_code ec;
  return fs::exists(fs::path(project) / ".qyx", ec);
}

json failure(std::string text) { return json{{"error", std::move(text)}, {"ok", false}}; }

// The project folder of a code-index tool, built first when it has no index yet; the error
// object when that build fails.
std::expected<std::string, json> indexed_project(const T2Call& call, const std::string& base, const IndexOps& ops) {
  std::string project = tools::resolve_project(call.services, base);
  if (qyx_exists(project)) return project;
  auto built = ops.build_index(project, false);
  if (!built) {
    json e = failure("AOCI build failed: " + built.error());
    e["project"] = project;
    return std::unexpected(std::move(e));
  }
  return project;
}

// A non-negative integer argument, else `fallback`.
std::uint64_t count_arg(const json& args, const char* key, std::uint64_t fallback) {
  return tools::arg_count(args, key, fallback);
}

bool archived_or_built(const std::string& lower) {
  return lower.starts_with("obsoletepyversion/") || lower.starts_with("_attic/") ||
         core::contains(lower, "/_attic/") || core::contains(lower, "/.venv/") || core::contains(lower, "/target/");
}

// A hit without a numeric score starts from 0. The adjustments add up: a `.py` file under `docs/`
// scoring 0.50 ends at 0.55, while a `.md` file there loses 0.1 just once and ends at 0.40.
double adjusted_score(const json& hit, const std::string& lower) {
  double score = 0;
  if (auto it = hit.find("score"); it != hit.end() && it->is_number()) score = it->get<double>();
  const auto dot = lower.rfind('.');
  const std::string_view ext = dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
  if (ext == "py" || ext == "rs" || ext == "ts" || ext == "js") score += 0.15;
  if (lower.starts_with("docs/") || lower.starts_with("reports/") || lower.ends_with(".md")) score -= 0.1;
  return score;
}

// Drops archive and build folders, favours code over documents, keeps the best `limit`.
void rerank(json& reply, std::size_t limit) {
  // A reply that is no object stays as it is; one without a `results` array only gets the limit.
  if (!reply.is_object()) return;
  auto it = reply.find("results");
  if (it != reply.end() && it->is_array()) {
    std::vector<std::pair<double, json>> kept;
    for (auto& hit : *it) {
      const auto p = hit.is_object() ? hit.find("path") : hit.end();
      // A hit without a usable path is judged as an empty path: it is kept and its score isn't
      // adjusted.
      const std::string path = hit.is_object() && p != hit.end() && p->is_string() ? p->get<std::string>() : "";
      const std::string lower = core::unicode_lower(path);
      if (archived_or_built(lower)) continue;
      const double score = adjusted_score(hit.is_object() ? hit : json::object(), lower);
      // The adjusted score replaces the index's own; JSON has no NaN or infinity, so those become
      // null.
      if (hit.is_object()) hit["score"] = std::isfinite(score) ? json(score) : json(nullptr);
      kept.emplace_back(score, std::move(hit));
    }
    // NaN sorts last; equal scores keep the index's order.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      // NaN compares false with every number, which would break the strict weak ordering
      // stable_sort requires, so it is ranked explicitly below them.
      if (std::isnan(a.first) || std::isnan(b.first)) return !std::isnan(a.first) && std::isnan(b.first);
      return a.first > b.first;
    });
    if (kept.size() > limit) kept.resize(limit);
    json results = json::array();
    for (auto& [s, hit] : kept) results.push_back(std::move(hit));
    *it = std::move(results);
  }
  reply["limit"] = limit;
}

json aoci_query(const T2Call& call, const std::string& base) {
  std::uint64_t limit = count_arg(call.args, "limit", 8);
  limit = std::clamp<std::uint64_t>(limit, 1, 50);
  const std::string query = tools::arg_str(call.args, "query");
  const std::string expanded = assist::detect_fem_keywords(query);
  const IndexOps ops = index_ops();
  auto project = indexed_project(call, base, ops);
  if (!project) return std::move(project.error());
  const std::string layer = tools::arg_str(call.args, "layer");
  // More hits are fetched than asked for, since rerank may drop some and reorder the rest: limit 4
  // fetches 12, limit 5 fetches 15 and limit 50 fetches 150.
  const std::size_t candidates = limit < 5 ? 12 : 3 * limit;
  auto reply = ops.query_index(*project, expanded, layer, candidates);
  if (!reply) return failure(std::move(reply.error()));
  // A chosen layer or a query naming `obsolete` keeps the index's own order and its archive hits.
  // The user's query is tested here, not the expanded one.
  if (layer.empty() && !core::contains(core::unicode_lower(query), "obsolete")) rerank(*reply, limit);
  return std::move(*reply);
}

std::string edge_text(const json& edge, const char* key) {
  if (!edge.is_object()) return {};
  auto it = edge.find(key);
  return it != edge.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string node_path(const json& node) { return edge_text(node, "path"); }

// The first graph widened with the second: new node paths and new edge pairs appended.
json merge_graphs(json first, const json& second, const std::string& other) {
  json nodes = first.is_object() && first.contains("nodes") && first["nodes"].is_array() ? first["nodes"] : json::array();
  json edges = first.is_object() && first.contains("edges") && first["edges"].is_array() ? first["edges"] : json::array();
  std::set<std::string> paths;
  for (const auto& n : nodes) paths.insert(node_path(n));
  // An edge is known by its `from` and `to` alone, so a second edge between the same pair isn't
  // added even if other members differ. Direction counts: with a to b present, b to a is still
  // new.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& e : edges) pairs.emplace(edge_text(e, "from"), edge_text(e, "to"));
  if (second.is_object()) {
    if (auto it = second.find("nodes"); it != second.end() && it->is_array())
      for (const auto& n : *it)
        if (const std::string p = node_path(n); !p.empty() && paths.insert(p).second) nodes.push_back(n);
    if (auto it = second.find("edges"); it != second.end() && it->is_array())
      for (const auto& e : *it)
        if (pairs.emplace(edge_text(e, "from"), edge_text(e, "to")).second) edges.push_back(e);
  }
  if (!first.is_object()) first = json::object();
  // The count is set before the edges are moved out, as the moved-from array no longer holds them.
  first["edges_count"] = edges.size();
  first["nodes"] = std::move(nodes);
  first["edges"] = std::move(edges);
  first["expanded"] = true;
  first["expanded_direction"] = other;
  return first;
}

json aoci_graph(const T2Call& call, const std::string& base) {
  std::string target = tools::arg_str(call.args, "target");
  if (target.empty()) target = tools::arg_str(call.args, "file");
  const std::string direction = tools::arg_str(call.args, "direction");
  const std::size_t depth = std::clamp<std::uint64_t>(count_arg(call.args, "depth", 1), 1, 6);
  const IndexOps ops = index_ops();
  // A target outside the project folder belongs to the project above it.
  auto project = indexed_project(call, context::project_root_for_file(base, target), ops);
  if (!project) return std::move(project.error());
  auto graph = ops.module_graph(*project, target, direction, depth);
  if (!graph) return failure(std::move(graph.error()));
  const json* nodes = json_get(*graph, "nodes");
  const json* edges = json_get(*graph, "edges");
  // Two nodes and one edge are the least that shows a relation; such a graph is returned as it
  // came, without the `expanded` mark.
  if (nodes && nodes->is_array() && nodes->size() >= 2 && edges && edges->is_array() && !edges->empty())
    return std::move(*graph);
  // For a direction other than `dependents`, an empty one included, the second look asks for the
  // dependents.
  const std::string other = core::iequals(direction, "dependents") ? "deps" : "dependents";
  auto second = ops.module_graph(*project, target, other, depth);
  // The second graph is only an addition, so when it fails the first one still answers.
  if (!second) return std::move(*graph);
  return merge_graphs(std::move(*graph), *second, other);
}

json aoci_health(const T2Call& call, const std::string& base) {
  const std::string project = tools::resolve_project(call.services, base);
  const bool present = qyx_exists(project);
  json report = index_ops().check_index_health(project);
  const json* at = json_get(report, "indexed_at");
  // Copied out, because `at` points into `report`, which is moved into the answer below.
  const std::string indexed_at = at && at->is_string() ? at->get<std::string>() : std::string();
  // The largest value stands for an unknown age, so a missing or unreadable time comes out as
  // stale.
  std::uint64_t age = std::numeric_limits<std::uint64_t>::max();
  if (auto secs = parse_rfc3339_seconds(indexed_at)) {
    const std::int64_t now = std::time(nullptr);
    // A time ahead of this clock gives 0; casting the negative difference would wrap to a huge
    // age.
    age = now > *secs ? static_cast<std::uint64_t>(now - *secs) : 0;
  }
  return json{{"age_secs", age},
              {"chunks", std::move(report)},
              {"hint", present ? "index present" : "index missing; AOCI query will auto-build"},
              {"index_root", tools::resolve_project(call.services, project)},
              {"indexed_at", indexed_at},
              {"ok", present},
              {"project", project},
              {"qyx", present},
              {"stale", age > 86400}};
}

// The tools that go to the client. The folders ripgrep searches come from the model as the index
// tools' do, so the sandbox holds them to the project the same way.
tools::ArmReply client_side(const T2Call& call, const std::string& base) {
  const std::string_view n = call.name;
  if (n == "locate" || n == "api_trace" || n == "cross_language_refs" || n == "search_check")
    if (auto refusal = server_path_refusal(call)) return tools::ArmReply::done(std::move(*refusal));
  if (tools::ArmReply r = code_search_tool(call, base); r.mine) return r;
  if (tools::ArmReply r = saved_search_tool(call, base); r.mine) return r;
  return status_tool(call);
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view s) {
  // Reads exactly n decimal digits; the length is tested first, so a short text gives nothing
  // instead of a read past its end.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), se = digits(17, 2);
  // The digit tests must stay in front: seconds found at positions 17 and 18 prove a length of at
  // least 19, and only then may the separators be indexed. Second 60 is let through for leap
  // seconds.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':' || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60)
    return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The fraction is skipped and doesn't affect the result, but a dot needs at least one digit
    // after it.
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == from) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    // Subtracted at the end to reach UTC: 02:00:00+02:00 has the offset 7200 and means the same
    // instant as 00:00:00Z.
    offset = (*oh * 3600 + *om * 60) * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  // timegm reads the fields as UTC, where mktime would apply the server's own time zone.
  return static_cast<std::int64_t>(::timegm(&tm)) - offset;
}

tools::ArmReply t2a_dispatch(const T2Call& call) {
  if (t2_owner(call.name) != T2Owner::t2a) return tools::ArmReply::not_mine();
  const std::string base = base_folder(call.args, call.ctx.project_path);
  // Staying null marks a name that isn't an index tool. client_side does its own folder check for
  // the names that need one, so the check below covers the index arms alone.
  json (*arm)(const T2Call&, const std::string&) = nullptr;
  if (call.name == "aoci_query") arm = aoci_query;
  else if (call.name == "aoci_graph") arm = aoci_graph;
  else if (call.name == "aoci_health") arm = aoci_health;
  if (!arm) return client_side(call, base);
  if (auto refusal = server_path_refusal(call)) return tools::ArmReply::done(std::move(*refusal));
  return tools::ArmReply::done(arm(call, base));
}

}  // namespace qyx::tier2
