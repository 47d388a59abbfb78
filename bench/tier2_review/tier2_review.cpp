// cross_check_brief on a change set of 10,000 files (QYX_BENCH_FILES) through the loopback hub
// and a scripted client that runs git, against the same four git commands run directly in the
// same run (end-to-end time, payload sizes); and use_tools per call over the server's whole
// tool list with a 300-tool client MCP catalogue, against build_tool_list called directly on
// the same sources (the tool_list_bench figure, taken here).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/mcp_catalog.hpp"
#include "agent/tool_list.hpp"
#include "bench/support/bench_support.hpp"
#include "bench/support/loopback_hub.hpp"
#include "catalog/tool_registry.hpp"
#include "common/proc/process.hpp"
#include "hub/client_registry.hpp"
#include "plugins/plugin_services.hpp"
#include "tests/fixtures/scripted_client.hpp"
#include "tier2/review_tools.hpp"
#include "tier2/t2_dispatch.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = qyx::bench::fs;

// Fractional milliseconds, so 1,500 microseconds come out as 1.5 where an integral duration cast
// would drop the half.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Works on its own copy, so the sort leaves the caller's samples in the order they were taken.
// With 15 samples it picks index 7, the true middle; with an even count such as 200 it picks index
// 100, the upper of the two middle values. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The code stays -1 when the shell could not be started, which keeps that case apart from a
// command that ran and returned 0.
struct Run {
  int code = -1;
  std::string out;
};

// Runs the line through a shell, so the quotes, globs and && in the callers' strings take effect.
// Both the scripted client and the direct measurement go through here, so each pays the same
// process start and the difference between them is the cost of the path around it.
Run bash(const std::string& line, const fs::path& cwd) {
  qyx::proc::SpawnOptions o;
  o.argv = {"bash", "-c", line};
  o.cwd = cwd.string();
  auto child = qyx::proc::Child::spawn(o);
  if (!child) return {};
  Run r;
  // A wait that yields no exit code is folded into -1, the same value as a failed start.
  r.code = (*child)->wait_for(std::chrono::minutes(5)).value_or(-1);
  r.out = (*child)->out();
  return r;
}

// A repository whose last commit changes every one of `files` files.
void make_repo(const fs::path& repo, int files) {
  fs::create_directories(repo);
  for (int i = 0; i < files; ++i) {
    // Spreads the files 500 to a directory: file 499 goes to src0, file 500 opens src1, and 10,000
    // files fill src0 to src19. The directory is created when its first file comes up, so the loop
    // must run in ascending order.
    const fs::path dir = repo / ("src" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".rs")) << "fn f" << i << "() {}\n";
  }
  // The identity is given on the command line because git refuses to commit without one, and the
  // machine running the benchmark may have none configured.
  const char* git = "git -c user.name=b -c user.email=b@b";
  bash(std::string("git init -q && ") + git + " add -A && " + git + " commit -q -m one", repo);
  // The loop stays inside the shell, so the expanded file names never become the argument list of
  // a new process, which has a size limit. Each file gains exactly one line.
  bash("for f in src*/*.rs; do echo '// edited' >> \"$f\"; done", repo);
  bash(std::string(git) + " commit -q -am two", repo);
}

// Makes the repository, brings up hub and client, then in each round times the tool, the bare git
// commands and the brief's parsing one after another, so that all three see the same state of the
// machine and the file cache.
void brief_bench(int files) {
  const fs::path dir = qyx::bench::scratch_dir("tier2_review");
  const fs::path repo = dir / "repo";
  auto t0 = Clock::now();
  make_repo(repo, files);
  std::printf("repository with a %d-file change set made in %.1f s\n", files, ms(Clock::now() - t0) / 1000.0);

  qyx::bench::LoopbackHub hub;
  // Declared before the client because the answer callback holds a reference to it and must not
  // outlive it.
  std::size_t answered_bytes = 0;
  // Plays the client's part by really running the requested command in the requested directory,
  // and adds up the output so that the payload size can be reported.
  qyx::testing::ScriptedClient client(hub.base, "bench", "local_exec", {.answer = [&](const json& job) -> json {
                                        const json& a = job["args"];
                                        Run r = bash(a.value("cmd", std::string()), a.value("cwd", std::string()));
                                        answered_bytes += r.out.size();
                                        return json{{"code", r.code}, {"ok", r.code == 0}, {"stderr", ""}, {"stdout", r.out}};
                                      }});
  const auto until = Clock::now() + std::chrono::seconds(20);
  // The tool's commands can only be answered by a connected client, so the rounds start once the
  // hub lists one, with a limit of 20 seconds on the wait.
  while (qyx::hub::list_clients(*hub.state.clients).empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  qyx::agent::ToolExecContext ctx;
  ctx.hub = hub.state.hub;
  ctx.project_path = repo.string();
  const qyx::tools::OutwardServices services;
  constexpr int kRounds = 15;
  std::vector<double> through, direct, brief;
  std::size_t result_bytes = 0, files_counted = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Reset each round, so the figure printed at the end belongs to a single call and not to all
    // 15.
    answered_bytes = 0;
    t0 = Clock::now();
    auto r = qyx::tier2::dispatch_t2_tool("cross_check_brief", json::object(), ctx, services, {});
    through.push_back(ms(Clock::now() - t0));
    // Two checks: that there is an outcome, and that it holds a value and not an error. Otherwise
    // the sizes from an earlier round are kept.
    if (r.outcome && *r.outcome) {
      result_bytes = (**r.outcome).dump().size();
      files_counted = (**r.outcome)["summary"].value("files", 0);
    }
    t0 = Clock::now();
    std::vector<std::string> outs;
    for (const char* line : {"git diff --numstat 'HEAD~1..HEAD'", "git status --porcelain",
                             "git diff --stat 'HEAD~1..HEAD'"})
      outs.push_back(bash(line, repo).out);
    direct.push_back(ms(Clock::now() - t0));
    // The brief's own reading of those outputs, without git or the hub.
    t0 = Clock::now();
    // The arguments follow the order of the command list above: numstat, status, stat. Reordering
    // that list means reordering these too.
    auto b = qyx::tier2::change_brief(outs[0], outs[1], outs[2], "HEAD~1..HEAD");
    brief.push_back(ms(Clock::now() - t0));
  }
  // The brief runs three lines here (the range diff is not empty); a fourth, the plain numstat,
  // only when it is.
  std::printf("cross_check_brief, %zu files counted: p50 %.1f ms through hub and client; git directly p50 %.1f ms; "
              "added %.1f ms\n",
              files_counted, median(through), median(direct), median(through) - median(direct));
  std::printf("of which the brief's reading of git's output: p50 %.1f ms\n", median(brief));
  std::printf("payload: %zu bytes of git output from the client per call, %zu bytes of result\n", answered_bytes,
              result_bytes);
}

// Times the tool and the list build it is compared with in the same loop, over the same sources
// and the same cached 300 MCP tools (6 servers with 50 each).
void use_tools_bench() {
  qyx::agent::McpCatalogCache cache;
  std::vector<qyx::catalog::McpToolDef> mcp;
  for (int s = 0; s < 6; ++s)
    for (int t = 0; t < 50; ++t) {
      const std::string server = "srv" + std::to_string(s);
      const std::string name = "mcp_" + server + "__tool_" + std::to_string(t);
      mcp.push_back({server, json{{"type", "function"},
                                  {"function", {{"name", name}, {"description", "d " + name},
                                                {"parameters", {{"type", "object"}, {"properties", json::object()}}}}}}});
    }
  // Filled before the first call, so the timings cover a warm cache.
  cache.store(mcp);
  qyx::tools::OutwardServices services;
  services.tool_list.catalog = qyx::catalog::tool_registry();
  // The services keep a plain pointer, so the cache has to be declared first and live until the
  // last call.
  services.tool_list.mcp_cache = &cache;
  qyx::agent::ToolExecContext ctx;
  constexpr int kCalls = 200;
  std::vector<double> tool, list;
  std::size_t count = 0;
  // Loaded once outside the loop, which keeps this work out of the direct build's samples.
  const std::vector<std::string> plugins = qyx::plugins::load_active_plugins();
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    auto r = qyx::tier2::dispatch_t2_tool("use_tools", json{{"filter", "git"}}, ctx, services, {});
    tool.push_back(ms(Clock::now() - t0));
    if (r.outcome && *r.outcome) count = (**r.outcome)["count"];
    t0 = Clock::now();
    // Given the same tool_list sources as the call above; a different source here would make the
    // subtraction in the last line meaningless.
    auto defs = qyx::agent::build_tool_list(services.tool_list, nullptr, {}, {}, plugins);
    list.push_back(ms(Clock::now() - t0));
    if (i == 0) std::printf("use_tools over %zu definitions, %zu names kept\n", defs.size(), count);
  }
  std::printf("use_tools p50 %.3f ms per call; build_tool_list p50 %.3f ms (the listing adds %.3f ms)\n", median(tool),
              median(list), median(tool) - median(list));
}

}  // namespace

int main() {
  ::setenv("QYX_HOME", qyx::bench::scratch_dir("tier2_review_home").string().c_str(), 1);
  const char* n = std::getenv("QYX_BENCH_FILES");
  // Unset means 10,000 files. A value below 10 is raised to 10, and so is text that is not a
  // number, since atoi turns it into 0.
  brief_bench(n ? std::max(10, std::atoi(n)) : 10'000);
  use_tools_bench();
}
