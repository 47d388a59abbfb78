// The pack tools end to end: rg_search over a 100k-file tree through the real hub and the real
// client against rg started directly on the same tree (p50/p95 per call); api_surface over 40
// Markdown documents; and the dispatcher's answer for 10^6 names that are no pack tool (ns per
// call, allocations).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/app_state.hpp"
#include "bench/support/bench_support.hpp"
#include "bench/support/client_child.hpp"
#include "bench/support/count_new.hpp"
#include "bench/support/loopback_hub.hpp"
#include "common/proc/process.hpp"
#include "hub/client_registry.hpp"
#include "packs/pack_dispatch.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace fs = qyx::bench::fs;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value, since it sorts it and the caller's order must stay. The position is p
// times the size, rounded down: 20 samples give index 10 for 0.5 and 19 for 0.95. The min keeps p
// = 1 on the last element, and an empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void report(const char* what, const std::vector<double>& lat) {
  std::printf("%-44s p50 %8.2f ms  p95 %8.2f ms  (%zu calls)\n", what, percentile(lat, 0.5), percentile(lat, 0.95),
              lat.size());
}

// 1000 folders of 100 files; one file in a thousand holds the word searched for.
void make_tree(const fs::path& root) {
  for (int d = 0; d < 1000; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      std::ofstream out(dir / ("f" + std::to_string(f) + ".txt"));
      out << "line one of " << d << "/" << f << "\nsome text\n";
      // The running file number is d * 100 + f, so 7, 1007, 2007 and so on match: file f7 in every
      // tenth folder, 100 files in all.
      if ((d * 100 + f) % 1000 == 7) out << "the needle is here\n";
    }
  }
}

// Polls every 50 ms for up to a minute; false means that no client appeared in that time.
bool wait_clients(qyx::bench::LoopbackHub& hub) {
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    if (!qyx::hub::list_clients(*hub.state.clients).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Hands back the whole reply, because not_mine needs its mine flag and not only the outcome.
qyx::tools::ArmReply call(const char* tool, const json& args, const qyx::agent::ToolExecContext& ctx) {
  static const qyx::tools::OutwardServices services;
  return qyx::packs::dispatch_pack_tool(tool, args, ctx, services, {});
}

void not_mine() {
  // The million strings are built first, so making them adds neither time nor allocations to the
  // figures.
  std::vector<std::string> names;
  names.reserve(1'000'000);
  for (int i = 0; i < 1'000'000; ++i) names.push_back("no_tool_" + std::to_string(i));
  qyx::agent::ToolExecContext ctx;
  const json args = json::object();
  // Runs before the counter and the clock are read, which keeps the building of the table out of
  // both. The trailing space makes the name differ from "git_show", and its own answer is included
  // in claimed.
  std::size_t claimed = call("git_show ", args, ctx).mine;  // the table is built on the first call
  const auto news0 = qyx::bench::new_calls();
  const auto t0 = Clock::now();
  for (const auto& n : names) claimed += call(n.c_str(), args, ctx).mine;
  const auto dt = Clock::now() - t0;
  // Read after the clock, so looking at the counter is not timed.
  const auto news = qyx::bench::new_calls() - news0;
  // The nanoseconds are divided by the 10^6 names, while the allocations are printed as a total
  // for all of them.
  std::printf("not a pack tool, 10^6 names: %.1f ns per call, %zu allocations, %zu claimed\n",
              std::chrono::duration<double, std::nano>(dt).count() / 1e6, news, claimed);
}

}  // namespace

int main() {
  // Comes first, while neither the hub nor the client has been started in this program.
  not_mine();

  const auto dir = qyx::bench::scratch_dir("pack_tools");
  const fs::path tree = dir / "tree";
  const auto t0 = Clock::now();
  make_tree(tree);
  std::printf("tree of 100000 files made in %.1f s\n", ms(Clock::now() - t0) / 1000.0);

  qyx::bench::LoopbackHub hub;
  // Declared after the hub, so on leaving main the client's handle is destroyed before the hub it
  // was started against.
  auto client = qyx::bench::start_bench_client(hub.base, 1, dir / "client", qyx::testing::free_port());
  if (!wait_clients(hub)) {
    std::fprintf(stderr, "the client did not register\n");
    return 1;
  }
  qyx::agent::ToolExecContext ctx;
  ctx.hub = hub.state.hub;
  // The project folder is the tree itself, so the tool and the direct rg search the same files.
  ctx.project_path = tree.string();
  ctx.yolo = true;

  constexpr int kRounds = 20;
  std::vector<double> direct, through;
  // Each round runs the direct search and then the tool, so a warming file cache does not favour
  // one whole series.
  for (int i = 0; i < kRounds; ++i) {
    qyx::proc::SpawnOptions o;
    // Started from an argument list, so no shell is in the figure. With -S the all lower-case
    // pattern ignores case, and -- ends the options before the path.
    o.argv = {"rg", "-n", "--no-heading", "-S", "-e", "needle", "--", tree.string()};
    o.cwd = tree;
    // The sample covers the whole life of the process, from before the spawn until the wait
    // returns.
    const auto a = Clock::now();
    auto c = qyx::proc::Child::spawn(o);
    if (!c) return 1;
    (*c)->wait_for(60s);
    direct.push_back(ms(Clock::now() - a));

    const auto b = Clock::now();
    auto r = call("rg_search", json{{"query", "needle"}}, ctx);
    through.push_back(ms(Clock::now() - b));
    if (i == 0) {
      // The conditional makes a temporary, and binding it to a const reference keeps it alive for
      // the lines below.
      const auto& v = r.outcome ? *r.outcome : qyx::agent::ToolResult(std::unexpected(std::string("stopped")));
      const std::string out = v ? v->value("stdout", std::string()) : v.error();
      // make_tree wrote 100 lines with the word, which is the number to hold this one against.
      std::printf("rg_search found %zu lines\n", static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')));
    }
  }
  report("rg direct, 100k files", direct);
  report("rg_search through hub and client, 100k files", through);

  const fs::path docs = dir / "docs";
  fs::create_directories(docs);
  for (int i = 0; i < 40; ++i) {
    std::ofstream out(docs / ("api" + std::to_string(i) + ".md"));
    for (int h = 0; h < 12; ++h) out << "# Heading " << h << "\n\nText of the section " << h << ".\n\n";
  }
  // The same context goes on with only the project folder changed; the rg rounds are over by now.
  ctx.project_path = docs.string();
  std::vector<double> surface;
  for (int i = 0; i < kRounds; ++i) {
    const auto a = Clock::now();
    auto r = call("api_surface", json::object(), ctx);
    surface.push_back(ms(Clock::now() - a));
    // Two checks are needed: the reply may have no outcome, and the outcome may be an error. Just
    // the first round prints, outside the sample.
    if (i == 0 && r.outcome && *r.outcome)
      std::printf("api_surface listed %zu docs\n", (**r.outcome)["docs"].size());
  }
  report("api_surface, 40 docs (41 client jobs)", surface);
  return 0;
}
