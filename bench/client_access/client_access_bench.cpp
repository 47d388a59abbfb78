// The operations routes under load, over loopback HTTP through the server's own router:
// GET /api/llm/available with 1000 registered clients and 50 callers at once (every request
// reloads and rewrites clients_access.json under the registry's lock), and GET /api/tools with
// the full catalogue and 300 MCP tools from a warm cache, beside build_tool_list (what
// tool_list_bench measures) and the token count on the same list in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/mcp_catalog.hpp"
#include "agent/tool_list.hpp"
#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "bench/support/bench_support.hpp"
#include "catalog/fit_tool_schemas.hpp"
#include "catalog/tool_registry.hpp"
#include "common/core/time.hpp"
#include "common/net/http_server.hpp"
#include "llm/profile_store.hpp"
#include "ops/client_access.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qyx;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

llm::Profile profile(std::string name) {
  llm::Profile p;
  p.name = std::move(name);
  p.apiBase = "http://127.0.0.1:9/v1";
  p.model = "m-" + p.name;
  return p;
}

// Builds a function definition with three string arguments, of which only arg0 is required. The
// description is 240 filler characters, a space and the name, so the definitions differ in size
// only through their names.
json make_def(const std::string& name) {
  json properties = json::object();
  for (int i = 0; i < 3; ++i)
    properties["arg" + std::to_string(i)] = {{"type", "string"}, {"description", "Argument " + std::to_string(i) + " of " + name}};
  return json{{"type", "function"},
              {"function",
               {{"name", name},
                {"description", std::string(240, 'd') + " " + name},
                {"parameters", {{"type", "object"}, {"properties", properties}, {"required", {"arg0"}}}}}}};
}

void report(const char* what, const std::vector<double>& ms) {
  const auto p = bench::percentiles(ms);
  std::printf("%s: p50 %.2f ms, p95 %.2f ms, p99 %.2f ms (%zu requests)\n", what, p.p50, p.p95, p.p99, ms.size());
}

}  // namespace

int main() {
  // Line buffering makes each report appear as soon as it is printed, also when the output goes to
  // a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Holds the data and home directories set below. The environment is changed here, before the
  // server and the callers start, because setenv must not run while other threads read the
  // environment.
  const fs::path scratch = bench::scratch_dir("client_access");
  ::setenv("QYX_DATA_DIR", (scratch / "data").c_str(), 1);
  ::setenv("QYX_HOME", (scratch / "home").c_str(), 1);
  ::setenv("QYX_DIAG_LOG", "/dev/null", 1);
  ::setenv("QYX_TRACE", "0", 1);

  // The names have to match the ones put into llm_profiles below.
  if (!llm::save_llm_profiles(llm::ProfilesFile{{profile("A"), profile("B"), profile("C")}, "A"})) {
    std::fprintf(stderr, "saving the profiles failed\n");
    return 1;
  }
  constexpr int kClients = 1000;
  ops::AccessMap registry;
  for (int i = 0; i < kClients; ++i) {
    ops::ClientAccess a;
    a.name = "pc-" + std::to_string(i);
    a.last_seen = core::now_rfc3339();
    a.user_agent = "bench/1";
    // Every third client, i = 0, 3, up to 999, so 334 of the 1000, gets a profile list of its own;
    // the others keep the default value.
    if (i % 3 == 0) a.llm_profiles = {"A", "C"};
    // The callers rebuild this id format for their request header, so the two must change
    // together.
    registry.emplace("client-" + std::to_string(i), std::move(a));
  }
  // Saved before the server is bound, so every id the callers send is already in the file at the
  // first request.
  if (auto saved = ops::save_client_access(registry); !saved) {
    std::fprintf(stderr, "saving the registry failed: %s\n", saved.error().c_str());
    return 1;
  }

  api::AppState state;
  // Port 0 lets the system pick a free port, which is read back once the server has started.
  auto srv = net::Server::bind(app::build_api_router(state), "127.0.0.1", 0);
  if (!srv) {
    std::fprintf(stderr, "bind: %s\n", srv.error().c_str());
    return 1;
  }
  (*srv)->start();
  const int port = (*srv)->port();

  // 50 callers, each 40 requests as a client of its own among the 1000.
  constexpr int kCallers = 50, kEach = 40;
  // Sized up front with one slot per caller. Each thread writes only to its own slot, so no lock
  // is needed and none shows up in the timings.
  std::vector<std::vector<double>> per(kCallers);
  std::vector<int> failures(kCallers, 0);
  {
    // The jthreads join at the end of this block, so the samples and failure counts are complete
    // before they are merged.
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) {
          // c * kEach + i runs from 0 to 1999, and 7 shares no factor with 1000, so the ids are
          // spread out and each client is asked for exactly twice. Caller 1 starts at 40 * 7 =
          // 280; caller 25 starts at 7000 % 1000 = 0, the same id as caller 0.
          const std::string id = "client-" + std::to_string((c * kEach + i) * 7 % kClients);
          const auto t0 = Clock::now();
          auto r = testing::http_request(port, "GET", "/api/llm/available", "", {"X-QYX-Client: " + id});
          // Recorded before the status check, so failed answers count in the percentiles too.
          per[c].push_back(ms_since(t0));
          if (r.status != 200) ++failures[c];
        }
      });
  }
  std::vector<double> all;
  int failed = 0;
  for (int c = 0; c < kCallers; ++c) {
    all.insert(all.end(), per[c].begin(), per[c].end());
    failed += failures[c];
  }
  report("GET /api/llm/available, 1000 clients, 50 concurrent callers", all);
  // The callers use only registered ids, so 1000 entries here mean that no concurrent rewrite lost
  // one.
  std::printf("  failed answers: %d; clients in the file afterwards: %zu\n", failed, ops::load_client_access().size());

  // The tool list: the server's catalogue and 300 MCP tools of six servers in the warm cache.
  std::vector<catalog::McpToolDef> mcp;
  for (int s = 0; s < 6; ++s) {
    const std::string server = "srv" + std::to_string(s);
    for (int t = 0; t < 50; ++t) mcp.push_back({server, make_def("mcp_" + server + "__tool_" + std::to_string(t))});
  }
  // The server runs in this process, so the route and the direct calls below share this one cache;
  // it has to be filled before the first of them.
  agent::mcp_catalog_cache().store(mcp);
  agent::ToolListSources sources{catalog::tool_registry()};
  std::vector<double> route, build, build_count;
  std::size_t count = 0;
  // The three measurements alternate within each round, so a slow phase of the machine affects
  // them all alike.
  for (int i = 0; i < 60; ++i) {
    auto t0 = Clock::now();
    auto r = testing::http_request(port, "GET", "/api/tools");
    route.push_back(ms_since(t0));
    if (i == 0) count = json::parse(r.body, nullptr, false).value("count", 0);
    t0 = Clock::now();
    auto list = agent::build_tool_list(sources, nullptr, {}, {}, {});
    build.push_back(ms_since(t0));
    t0 = Clock::now();
    // Builds the list anew instead of reusing the one above, so that this sample covers building
    // and counting together.
    auto again = agent::build_tool_list(sources, nullptr, {}, {}, {});
    auto sizes = catalog::count_json_tokens(again);
    build_count.push_back(ms_since(t0));
    if (i == 0) std::printf("tool list: route count %zu, direct %zu tools, %llu tokens\n", count, list.size(),
                            static_cast<unsigned long long>(sizes.second));
  }
  report("GET /api/tools (catalogue + 300 MCP tools)", route);
  report("build_tool_list on the same list (tool_list_bench's work)", build);
  report("build_tool_list + count_json_tokens (the route's work without HTTP)", build_count);
  // Compares medians, so a few slow rounds hardly move it: 6 ms against 4 ms prints 1.50.
  const double ratio = bench::percentiles(route).p50 / bench::percentiles(build).p50;
  std::printf("route / build_tool_list p50 ratio: %.2f\n", ratio);
  (*srv)->stop();
  return 0;
}
