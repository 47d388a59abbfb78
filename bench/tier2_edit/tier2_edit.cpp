// The workflow edit and check tools end to end: refactor_rename over 300 files through the real
// client against `rg -w -l` plus a plain rewrite of the same files; collect_files_by_ext on a tree
// with node_modules and .venv against `find` with the same prunes; and check_url on a 100 MiB
// body (time and peak memory with the body cap).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "bench/support/client_child.hpp"
#include "bench/support/loopback_hub.hpp"
#include "common/core/fs.hpp"
#include "hub/client_registry.hpp"
#include "tier2/edit_tools.hpp"
#include "tier2/lint_tools.hpp"
#include "tier2/t2_dispatch.hpp"
#include "tier2/url_check.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace fs = qyx::bench::fs;
using namespace std::chrono_literals;
using qyx::testing::read_text;
using qyx::testing::write_text;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy to sort, so the caller's order stays. An even count gives the upper middle value:
// of 6 rounds, the fourth smallest. An empty set gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Output of a command, run to its end.
std::string run(std::vector<std::string> argv) {
  // The arguments go to the program without a shell, so patterns and parentheses need no quoting.
  // A program that cannot start gives empty text, which the callers count as no files.
  qyx::proc::SpawnOptions o;
  o.argv = std::move(argv);
  auto c = qyx::proc::Child::spawn(o);
  if (!c) return {};
  (*c)->wait_for(120s);
  return (*c)->out();
}

// Registration happens in another process, so the hub's list is polled every 20 ms for up to 30 s.
bool wait_clients(qyx::bench::LoopbackHub& hub) {
  const auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    if (!qyx::hub::list_clients(*hub.state.clients).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void rename_bench(const fs::path& dir) {
  const fs::path tree = dir / "rename";
  for (int i = 0; i < 300; ++i) {
    // Go sources: the client's write gate checks .py, .js, .rs and .json files after each write,
    // which would measure the checkers rather than the rename.
    std::string text = "package p\n";
    // All 40 lines end in ident_0, and the 6 lines where l is a multiple of 7 call it as well: 46
    // whole words per file, 13800 over the 300 files. The names ident_1 to ident_6 must stay
    // untouched.
    for (int l = 0; l < 40; ++l)
      text += "func helper" + std::to_string(l) + "(x int) int { return ident_" + std::to_string(l % 7) + "(x) + ident_0 }\n";
    write_text(tree / ("pkg" + std::to_string(i / 30)) / ("m" + std::to_string(i) + ".go"), text);
  }
  // Declared before the client so that it is destroyed after it; the client has its hub for as
  // long as it lives.
  qyx::bench::LoopbackHub hub;
  auto client = qyx::bench::start_bench_client(hub.base, 1, dir / "client", qyx::testing::free_port());
  // The rename is carried out through the client, so no round may start before one is registered.
  if (!wait_clients(hub)) {
    std::fprintf(stderr, "the client did not register\n");
    std::exit(1);
  }
  qyx::agent::ToolExecContext ctx;
  ctx.hub = hub.state.hub;
  ctx.project_path = tree.string();
  ctx.yolo = true;
  const qyx::tools::OutwardServices services;

  constexpr int kRounds = 6;
  std::vector<double> through, direct;
  std::size_t files = 0, reps = 0;
  for (int i = 0; i < kRounds; ++i) {
    // The tool renames, the plain rewrite renames back: each round both change all 300 files.
    const std::string from = "ident_0", to = "ident_renamed";
    auto t0 = Clock::now();
    auto r = qyx::tier2::dispatch_t2_tool("refactor_rename", json{{"old", from}, {"new", to}, {"glob", "**/*.go"}}, ctx,
                                          services, {});
    // The clock stops before the outcome is looked at, so a failed rename is timed too; it shows
    // up in the file counts compared below.
    through.push_back(ms(Clock::now() - t0));
    if (r.outcome && *r.outcome) {
      files = (**r.outcome).value("files", 0);
      reps = (**r.outcome).value("replacements", 0);
    }
    // The same change by hand: rg lists the files with the word, each is read, rewritten, written.
    t0 = Clock::now();
    // Searches for the new name, because the tool has just written it. The span includes starting
    // rg, and the -- keeps the word from being read as an option.
    std::istringstream listed(run({"rg", "-w", "-l", "--", to, tree.string()}));
    std::size_t n = 0;
    for (std::string line; std::getline(listed, line);) {
      // Puts ident_0 back, so the next round starts from the same text. Without this the tool
      // would find nothing to rename from the second round on.
      const auto r2 = qyx::tier2::replace_whole_word(read_text(line), to, from);
      (void)qyx::core::write_atomic(line, r2.text, 0644);
      ++n;
    }
    direct.push_back(ms(Clock::now() - t0));
    // A mismatch means the two sides did different work in this round; it is reported, but its
    // times stay in the medians.
    if (n != files) std::fprintf(stderr, "round %d: rename %zu files, rg %zu\n", i, files, n);
  }
  std::printf("refactor_rename, 300 files through the real client: median %.0f ms (%zu files, %zu replacements)\n",
              median(through), files, reps);
  // The lower bound keeps the division defined when the direct median is 0.
  std::printf("rg -w -l + plain rewrite of the same files: median %.0f ms (ratio %.1fx)\n", median(direct),
              median(through) / std::max(0.001, median(direct)));
}

void collect_bench(const fs::path& dir) {
  // Only the 350 files under src should be found. The 20000 under node_modules and the 5000 under
  // .venv also end in .py, so a walk that fails to skip those folders shows in both its time and
  // its count.
  const fs::path tree = dir / "lint";
  for (int i = 0; i < 350; ++i) write_text(tree / ("src/p" + std::to_string(i % 20)) / ("m" + std::to_string(i) + ".py"), "x = 1\n");
  for (int i = 0; i < 20000; ++i) write_text(tree / ("node_modules/m" + std::to_string(i % 400)) / ("f" + std::to_string(i) + ".py"), "");
  for (int i = 0; i < 5000; ++i) write_text(tree / (".venv/lib/p" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".py"), "");
  std::vector<double> ours, find;
  std::size_t found_ours = 0, found_find = 0;
  for (int i = 0; i < 15; ++i) {
    auto t0 = Clock::now();
    found_ours = qyx::tier2::collect_files_by_ext(tree, "py").size();
    ours.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    // The first group prunes folders by name, with .* covering .venv; whatever is not pruned goes
    // on to the file test. The root is tested by its own name as well, and passes as "lint",
    // whatever its parent folders are called.
    const std::string out =
        run({"find", tree.string(), "(", "-name", ".*", "-o", "-name", "node_modules", "-o", "-name", "venv", "-o", "-name",
             "dist", "-o", "-name", "build", "-o", "-name", "target", "-o", "-name", "vendor", "-o", "-name", "__pycache__",
             "-o", "-name", "site-packages", ")", "-type", "d", "-prune", "-o", "-type", "f", "-iname", "*.py", "-print"});
    find.push_back(ms(Clock::now() - t0));
    // find prints one path per line and the generated names hold no line breaks, so the line
    // breaks are the file count. Counting falls outside the timed span.
    found_find = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  std::printf("collect_files_by_ext, 350 .py beside 25000 in node_modules and .venv: median %.2f ms (%zu files)\n",
              median(ours), found_ours);
  std::printf("find with the same prunes: median %.2f ms (%zu files)\n", median(find), found_find);
}

void url_bench() {
  qyx::proc::SpawnOptions o;
  // The page server is a process of its own, so the memory it needs for the large body stays out
  // of this process's figures.
  o.argv = {"python3", std::string(qyx::testing::source_dir()) + "/tests/fixtures/page_server.py"};
  auto c = qyx::proc::Child::spawn(o);
  if (!c) return;
  (*c)->wait_output([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; }, 20s);
  // The server prints its port as its first line. The wait above is for the line break, so that
  // the number is not read half written; atoi stops there.
  const std::string url = "http://127.0.0.1:" + std::to_string(std::atoi((*c)->out().c_str())) + "/big";
  std::vector<double> times;
  json last;
  // Made after the server is started and stopped after the last request, so the peak is that of
  // all five calls together.
  qyx::bench::PeakMemory peak;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    last = qyx::tier2::check_url(url);
    times.push_back(ms(Clock::now() - t0));
  }
  const auto mem = peak.stop();
  // The title shows that the page was really read, with "?" standing for a missing one. When VmHWM
  // could not be reset, the label says lifetime: the growth may then stem from the earlier
  // benchmarks.
  std::printf("check_url on a 100 MiB body (cap %zu bytes): median %.1f ms, title \"%s\", peak memory growth %.1f MB "
              "(VmHWM%s), sampled %.1f MB\n",
              qyx::tier2::kPageBytes, median(times), last.value("title", std::string("?")).c_str(), mem.hwm_growth_mb,
              mem.hwm_reset ? "" : " lifetime", mem.sampled_growth_mb);
}

}  // namespace

int main() {
  const auto dir = qyx::bench::scratch_dir("tier2_edit");
  // The hub and the client live only inside this call, so they are gone before the later timings
  // and the memory measurement start.
  rename_bench(dir);
  collect_bench(dir);
  url_bench();
}
