// code_search with 10 terms (one ripgrep run each, in turn) over a scripted desktop client that
// runs the lines under /bin/sh, on a tree of 20,000 files, against the same 10 rg lines run
// directly: what the search adds over ripgrep itself (parsing, intersection, scoring).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "common/proc/process.hpp"
#include "search/code_search.hpp"
#include "tests/fixtures/scripted_hub.hpp"

namespace fs = std::filesystem;
using namespace qyx;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// p50 and p95 milliseconds of `n` calls after one warm call.
template <class F>
bench::Percentiles timed(F&& f, int n) {
  f();
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return bench::percentiles(std::move(t));
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path root = bench::scratch_dir("code_search_bench") / "tree";
  for (int d = 0; d < 200; ++d)
    for (int f = 0; f < 100; ++f) {
      std::string body;
      for (int l = 0; l < 40; ++l)
        body += "line " + std::to_string(l) + " term" + std::to_string((d + f + l) % 10) + " value" +
                std::to_string(f * l % 13) + "\n";
      (void)core::write_atomic(root / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"), body);
    }
  auto hub = std::make_shared<testing::ScriptedHub>();
  hub->run_commands(true);
  const search::JobSender send = search::hub_job_sender(hub);
  // Ten OR-groups of one term each: ten ripgrep runs, one after another.
  std::string query;
  std::vector<std::string> lines;
  for (int t = 0; t < 10; ++t) {
    if (t) query += " OR ";
    query += "term" + std::to_string(t);
    lines.push_back(search::rg_command_line("term" + std::to_string(t), false, 20, "", "", root.string()));
  }
  const json args{{"limit", 20}, {"query", query}};
  json last;
  const auto search_ms = timed([&] { last = search::code_search(send, args, root.string()); }, 9);
  const auto direct_ms = timed(
      [&] {
        for (const auto& line : lines) {
          proc::SpawnOptions o;
          o.argv = {"/bin/sh", "-c", line};
          auto c = proc::Child::spawn(o);
          if (c) (void)(*c)->wait_for(std::chrono::seconds(60));
        }
      },
      9);
  std::printf("tree 20000 files; 10 terms; %zu results\n", last["results"].size());
  std::printf("code_search p50 %.1f ms p95 %.1f ms | 10 rg runs directly p50 %.1f ms p95 %.1f ms | ratio %.2f\n", search_ms.p50,
              search_ms.p95, direct_ms.p50, direct_ms.p95, search_ms.p50 / direct_ms.p50);
  return 0;
}
