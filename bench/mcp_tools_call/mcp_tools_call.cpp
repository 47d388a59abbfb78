// One GET /api/mcp/tools through the server's own router on loopback — spawn, handshake, the
// tools/list request and the end of the child — for the reference server of tests/mcp started
// with node and through npx, beside a bare `node -e 0` in the same run; then 100 such calls in
// a row, with the processes, children, threads and open files of this program before and after
// (none may grow).
//
//   mcp_tools_call [benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "common/net/http_server.hpp"
#include "common/proc/process.hpp"
#include "plugins/server_mcp.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Both configured servers get this variable with g_mark as its value, so a process can be
// recognised by its environment even when it is not a direct child of this program.
constexpr const char* kMarkName = "QYX_BENCH_MCP_MARK";
// Set in main to this program's process id before the configs are saved, so two runs at the same
// time do not count each other's servers.
std::string g_mark;
// Global because a benchmark function receives nothing but its state. main fills it before the
// benchmarks run, and list_tools uses it without a check.
std::unique_ptr<qyx::net::Server> g_server;

// Processes that carry this run's mark: the servers started for the calls and whatever they
// started in turn.
std::size_t marked_processes() {
  const std::string want = std::string(kMarkName) + "=" + g_mark;
  std::size_t n = 0;
  std::error_code ec;
  // A /proc that cannot be opened yields an empty range here, and the count is then 0.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto env = qyx::core::read_file(e.path() / "environ");
    // Entries that are not processes, processes that have just ended and those of other users give
    // no readable environ and are skipped.
    if (!env) continue;
    // The environ file holds NAME=value entries separated by NUL bytes, so a hit counts when a NUL
    // or the end of the text stands on both sides. With mark 123, an entry ending in 1234 is
    // rejected, as is a longer name that merely ends in this one. After a rejected hit the search
    // resumes one byte further on.
    for (std::size_t at = env->find(want); at != std::string::npos; at = env->find(want, at + 1))
      if ((at == 0 || (*env)[at - 1] == '\0') && (at + want.size() == env->size() || (*env)[at + want.size()] == '\0')) {
        ++n;
        // A process counts once, however often the entry occurs in it.
        break;
      }
  }
  return n;
}

// Children of this process, zombies included.
std::size_t children() {
  std::size_t n = 0;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto stat = qyx::core::read_file(e.path() / "stat");
    if (!stat) continue;
    // The second field of stat is the command name in parentheses, which may itself contain spaces
    // and closing parentheses, so the fields are counted from the last one.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // ") S ppid ..."
    const auto fields = stat->substr(close + 2);
    // For "S 4242 4300 ..." the spaces are at 1 and 6, so the four characters from position 2,
    // "4242", are the parent's id, compared as text with our own.
    const auto sp1 = fields.find(' ');
    const auto sp2 = fields.find(' ', sp1 + 1);
    if (fields.substr(sp1 + 1, sp2 - sp1 - 1) == self) ++n;
  }
  return n;
}

// The count includes the descriptor that the directory iterator itself holds open; it is in both
// the before and the after figure, so their difference is unaffected.
std::size_t open_files() {
  std::size_t n = 0;
  std::error_code ec;
  // The increment that takes an error code ends the loop on a read failure, where ++ would throw.
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// A 200 alone is not enough: the body must also name the tool "echo", so an answer without the
// server's tool list counts as a failure.
bool list_tools(const std::string& server) {
  auto r = qyx::testing::http_request(g_server->port(), "GET", "/api/mcp/tools?server=" + server);
  return r.status == 200 && r.body.find("\"echo\"") != std::string::npos;
}

void BM_ToolsListNode(benchmark::State& state) {
  for (auto _ : state)
    if (!list_tools("ev")) return state.SkipWithError("tools/list through node failed");
}
// The count is fixed because each iteration starts new processes; the library would otherwise
// choose the number itself.
BENCHMARK(BM_ToolsListNode)->Unit(benchmark::kMillisecond)->Iterations(10);

// Same server and request as BM_ToolsListNode, so the difference between the two figures is what
// starting through npx adds.
void BM_ToolsListNpx(benchmark::State& state) {
  for (auto _ : state)
    if (!list_tools("ev-npx")) return state.SkipWithError("tools/list through npx failed");
}
BENCHMARK(BM_ToolsListNpx)->Unit(benchmark::kMillisecond)->Iterations(10);

// The baseline for the two figures above: what node costs to start and end with no server code to
// load.
void BM_NodeStartAlone(benchmark::State& state) {
  for (auto _ : state)
    if (auto failed = qyx::bench::run_bare_node()) return state.SkipWithError(failed->c_str());
}
BENCHMARK(BM_NodeStartAlone)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HundredCallsLeaveNothing(benchmark::State& state) {
  for (auto _ : state) {
    // All four counts are taken before the first call, and this benchmark is registered last, so
    // anything the earlier ones left behind is already in the before figures.
    const auto marked0 = marked_processes(), children0 = children(), threads0 = qyx::bench::thread_count(),
               files0 = open_files();
    for (int i = 0; i < 100; ++i)
      if (!list_tools("ev")) return state.SkipWithError("a call failed");
    state.counters["marked_before"] = static_cast<double>(marked0);
    state.counters["marked_after"] = static_cast<double>(marked_processes());
    state.counters["children_before"] = static_cast<double>(children0);
    state.counters["children_after"] = static_cast<double>(children());
    state.counters["threads_before"] = static_cast<double>(threads0);
    state.counters["threads_after"] = static_cast<double>(qyx::bench::thread_count());
    state.counters["fds_before"] = static_cast<double>(files0);
    state.counters["fds_after"] = static_cast<double>(open_files());
  }
}
// The hundred calls are the loop inside, so one iteration is enough; a second would overwrite the
// counters of the first.
BENCHMARK(BM_HundredCallsLeaveNothing)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The scratch folder becomes QYX_HOME before the server configs are saved and before AppState is
  // made.
  const fs::path scratch = qyx::bench::scratch_dir("mcp-tools-call");
  ::setenv("QYX_HOME", (scratch / "home").c_str(), 1);
  g_mark = std::to_string(::getpid());
  // Goes up from the binary to its folder and then to that folder's parent: /b/x/bin leads to
  // /b/npm/mcp.
  const fs::path npm = fs::path(qyx::testing::client_harness_bin()).parent_path().parent_path() / "npm/mcp";
  const fs::path entry = npm / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!fs::exists(entry)) {
    std::fprintf(stderr, "missing %s (./x setup installs it)\n", entry.c_str());
    return 1;
  }
  const std::map<std::string, std::string> env{{kMarkName, g_mark}};
  // "ev" and "ev-npx" are the names that list_tools passes in the query. With --offline npx does
  // not go to the network, so no download gets into the timing.
  if (!qyx::plugins::save_server_mcp_configs(
          {{"ev", "node", {entry.string(), "stdio"}, env},
           {"ev-npx", "npx", {"--offline", "--prefix", npm.string(), "mcp-server-everything", "stdio"}, env}}))
    return 1;
  qyx::api::AppState state;
  // Port 0 lets the system pick a free port, which list_tools then asks the server for.
  auto srv = qyx::net::Server::bind(qyx::app::build_api_router(state), "127.0.0.1", 0);
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().c_str());
    return 1;
  }
  g_server = std::move(*srv);
  g_server->start();

  // Initialize takes out the benchmark flags it knows; whatever is left over ends the program with
  // 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // As a global the server would otherwise outlive main's locals, among them the state its router
  // was built on.
  g_server.reset();
  return 0;
}
