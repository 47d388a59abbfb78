// The tier-2 dispatch: 10^6 unknown names through all three dispatchers (ns per call,
// allocations); aoci_query on a ~50k-file project including its first-call build, against the
// index's build and query called directly on the same tree (the frame's overhead); and
// update_data_json with 32 writers on one file against plain write_atomic of the same bytes.
// QYX_BENCH_FILES sets the project's size.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "bench/support/count_new.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "tier2/index_ops.hpp"
#include "tier2/t2_dispatch.hpp"
#include "workflow/data_files.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace fs = qyx::bench::fs;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Measures the cost of a name that no dispatcher claims, the path on which all of them have to be
// asked.
void not_mine() {
  std::vector<std::string> names;
  names.reserve(1'000'000);
  // The names are made before the counter and the clock are read, so building them adds neither
  // allocations nor time to the result.
  for (int i = 0; i < 1'000'000; ++i) names.push_back("no_tool_" + std::to_string(i));
  qyx::agent::ToolExecContext ctx;
  const qyx::tools::OutwardServices services;
  const json args = json::object();
  // Each claimed name adds 1. Anything but 0 in the output means that a dispatcher took an unknown
  // name and the timing covers more than the refusal.
  std::size_t claimed = 0;
  const auto news0 = qyx::bench::new_calls();
  const auto t0 = Clock::now();
  for (const auto& n : names) claimed += qyx::tier2::dispatch_t2_tool(n, args, ctx, services, {}).mine;
  const auto dt = Clock::now() - t0;
  // The counter covers the whole program, so the figure is right only while no other thread
  // allocates; main runs this part before the writer threads exist.
  const auto news = qyx::bench::new_calls() - news0;
  std::printf("not mine, 10^6 names, three dispatchers: %.1f ns per call, %zu allocations, %zu claimed\n",
              std::chrono::duration<double, std::nano>(dt).count() / 1e6, news, claimed);
}

// Folders of 100 small Python files that import a neighbour.
void make_tree(const fs::path& root, int files) {
  // File 4242 becomes pkg42/m42.py, imports m43 and defines handler_4242 and Service4242. The
  // import wraps within the folder, so m99 names m0.
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("pkg" + std::to_string(i / 100));
    // Files come in order, so the first of each hundred makes the folder for the other 99.
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream out(dir / ("m" + std::to_string(i % 100) + ".py"));
    out << "from pkg" << i / 100 << " import m" << (i + 1) % 100 << "\n\ndef handler_" << i << "():\n    return " << i
        << "\n\nclass Service" << i << ":\n    pass\n";
  }
}

// Runs the same query through the dispatcher and then directly, each time once without an index
// and once with it, so the differences show what the dispatcher adds.
void index_query(int files) {
  const fs::path dir = qyx::bench::scratch_dir("tier2_dispatch");
  const fs::path tree = dir / "tree";
  auto t0 = Clock::now();
  make_tree(tree, files);
  std::printf("tree of %d files made in %.1f s\n", files, ms(Clock::now() - t0) / 1000.0);

  qyx::agent::ToolExecContext ctx;
  ctx.project_path = tree.string();
  const qyx::tools::OutwardServices services;
  // handler_4242 is defined only in a tree of more than 4242 files; a smaller QYX_BENCH_FILES
  // leaves the query without that exact name.
  const json args{{"query", "handler_4242 service"}, {"limit", 8}};
  t0 = Clock::now();
  // The tree has just been written and has no index yet, so this call pays for the build as well;
  // the next one finds the index in place.
  auto first = qyx::tier2::dispatch_t2_tool("aoci_query", args, ctx, services, {});
  const double frame_first = ms(Clock::now() - t0);
  t0 = Clock::now();
  auto again = qyx::tier2::dispatch_t2_tool("aoci_query", args, ctx, services, {});
  const double frame_again = ms(Clock::now() - t0);
  // The checks run from the outside in: an outcome must be there, then hold a value, and only then
  // is its JSON looked into. Reordering them would dereference an empty outcome.
  const bool ok = first.outcome && *first.outcome && (**first.outcome).contains("results") && again.outcome && *again.outcome;

  // Takes away what the dispatched calls left in the project, so the direct build starts from bare
  // sources as the first call did.
  fs::remove_all(tree / ".qyx");
  const auto ops = qyx::tier2::index_ops();
  t0 = Clock::now();
  auto built = ops.build_index(tree.string(), false);
  const double direct_build = ms(Clock::now() - t0);
  t0 = Clock::now();
  auto direct_first = ops.query_index(tree.string(), "handler_4242 service", "", 24);
  const double direct_query = ms(Clock::now() - t0);
  t0 = Clock::now();
  auto direct_again = ops.query_index(tree.string(), "handler_4242 service", "", 24);
  const double direct_query2 = ms(Clock::now() - t0);
  std::printf("aoci_query, first call with build: %.0f ms; direct build %.0f ms + query %.0f ms = %.0f ms%s\n", frame_first,
              direct_build, direct_query, direct_build + direct_query, ok && built && direct_first ? "" : " (FAILED)");
  // The overhead is the difference of two single timings, so noise can make it negative.
  std::printf("aoci_query, index present: %.1f ms; direct query %.1f ms (frame overhead %.1f ms)\n", frame_again,
              direct_query2, frame_again - direct_query2);
  (void)direct_again;
}

// per_sec counts the calls of all threads together; longest_ms is the slowest single call of any
// thread.
struct Figures {
  double per_sec = 0, longest_ms = 0;
};

// Runs change(w, i) `each` times on every thread, where w is the writer's number and i its round.
// The clock covers starting and joining the threads too.
template <class Change>
Figures writers(int threads, int each, Change change) {
  std::atomic<std::uint64_t> longest_ns{0};
  std::vector<std::thread> pool;
  const auto t0 = Clock::now();
  // w is copied into each thread because the loop goes on changing it; the rest is captured by
  // reference, which holds because all threads are joined before the function returns.
  for (int w = 0; w < threads; ++w)
    pool.emplace_back([&, w] {
      for (int i = 0; i < each; ++i) {
        const auto s = Clock::now();
        change(w, i);
        const auto d = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s).count());
        auto cur = longest_ns.load();
        // Keeps the maximum without a lock. A failed exchange reloads cur, so the loop ends once d
        // is stored or another thread has stored at least as much: with d = 9 and cur = 5, a
        // rival's 12 ends it.
        while (d > cur && !longest_ns.compare_exchange_weak(cur, d)) {
        }
      }
    });
  for (auto& t : pool) t.join();
  const double secs = ms(Clock::now() - t0) / 1000.0;
  return {threads * each / secs, static_cast<double>(longest_ns.load()) / 1e6};
}

void data_file_writers() {
  const fs::path dir = qyx::bench::scratch_dir("tier2_data");
  ::setenv("QYX_HOME", dir.string().c_str(), 1);
  constexpr int kThreads = 32, kEach = 100;
  auto locked = writers(kThreads, kEach, [](int w, int i) {
    (void)qyx::workflow::update_data_json("bench.json", [&](json& v) {
      // Every change reads and raises the same counter, so an update lost between two writers
      // leaves the final count below 32 x 100 = 3200.
      v["count"] = v.value("count", 0) + 1;
      v["w" + std::to_string(w)] = i;
    });
  });
  const json final = qyx::workflow::load_data_json("bench.json");
  // The plain writers get the finished file's text, so their figure leaves out reading, changing
  // and formatting the JSON.
  const std::string bytes = qyx::core::json_pretty(final);
  const fs::path plain = dir / "plain.json";
  auto raw = writers(kThreads, kEach, [&](int, int) { (void)qyx::core::write_atomic(plain, bytes); });
  std::printf("update_data_json, %d writers x %d: %.0f changes/s, longest wait %.1f ms, %d of %d kept\n", kThreads, kEach,
              locked.per_sec, locked.longest_ms, final.value("count", 0), kThreads * kEach);
  std::printf("write_atomic of the same bytes, no lock: %.0f writes/s, longest %.1f ms\n", raw.per_sec, raw.longest_ms);
}

}  // namespace

int main() {
  not_mine();
  const char* n = std::getenv("QYX_BENCH_FILES");
  // Text that is not a number becomes 0 in atoi and is raised to 100, one full folder.
  index_query(n ? std::max(100, std::atoi(n)) : 50'000);
  data_file_writers();
}
