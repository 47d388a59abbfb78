// Figures of the agent registry and the hand-off notes: nexus_claim (which holds the registry
// lock for the whole call) and nexus_status on a registry of 500 agents with 200 paths each,
// against one atomic write of a file of the registry's size (the floor of a save); handoff_read
// in a folder of 10,000 notes against listing that folder alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/core/time.hpp"
#include "workflow/handoff.hpp"
#include "workflow/nexus.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Figures {
  double p50 = 0, p95 = 0;
};

// Calls f with the run number, sorts the times and picks by position: 40 runs give indexes 20 and
// 38, 30 runs give 15 and 28. At least one run is required, since an empty list has no element to
// pick.
template <class F>
Figures timed(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    f(i);
    // The clock is read before the vector grows, so its allocation stays out of the sample.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

void print(const char* what, Figures f) { std::printf("%-44s p50 %8.2f ms   p95 %8.2f ms\n", what, f.p50, f.p95); }

}  // namespace

int main() {
  const fs::path project = qyx::bench::scratch_dir("nexus") / "proj";
  fs::create_directories(project);
  // Every agent and claim gets the time of this run instead of a fixed date, so the claims are
  // only as old as the run itself.
  const auto now = static_cast<std::int64_t>(qyx::core::unix_seconds());
  json agents = json::object();
  for (int a = 0; a < 500; ++a) {
    json files = json::array();
    // The agent's number is part of the path, so no path is claimed twice in the starting
    // registry.
    for (int p = 0; p < 200; ++p) files.push_back("src/a" + std::to_string(a) + "/file" + std::to_string(p) + ".rs");
    agents["agent-" + std::to_string(a)] = {{"branch", "main"},  {"claims", {{{"at", now}, {"files", files}, {"note", ""}, {"spec", ""}}}},
                                            {"last_seen", now}, {"session", ""}, {"started", now}, {"status", "active"}};
  }
  const json registry{{"agents", agents}, {"version", 1}};
  // The registry is written through the workflow's own save, and the timed calls are pointed at
  // the same project folder.
  if (auto saved = qyx::workflow::save_nexus(project, registry); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().c_str());
    return 1;
  }
  // The same registry as text; its length is printed, and it is the content of the floor's write.
  const std::string text = qyx::core::json_pretty(registry);
  std::printf("registry: 500 agents x 200 paths, %zu bytes\n", text.size());

  std::string claim_files;
  // These are the 200 paths agent-7 already holds. The timed runs ask for them as agent-0 to
  // agent-39, so each request except run 7 meets another agent's claim on every path. The result
  // is dropped, and a refused claim is timed like a granted one.
  for (int p = 0; p < 200; ++p) claim_files += "src/a7/file" + std::to_string(p) + ".rs,";
  print("nexus_claim (lock held for the call)", timed(40, [&](int i) {
          (void)qyx::workflow::nexus_claim(project.string(), {.files = claim_files, .agent = "agent-" + std::to_string(i % 500)});
        }));
  print("nexus_status", timed(40, [&](int) { (void)qyx::workflow::nexus_status(project.string(), 8); }));
  // Writes into the same project folder, so the floor is paid on the same file system as the
  // registry.
  print("floor: write_atomic of the same size", timed(40, [&](int) {
          (void)qyx::core::write_atomic(project / "floor.json", text);
        }));

  const fs::path notes = project / ".qyx" / "handoff";
  fs::create_directories(notes);
  const std::string note(300, 'n');
  for (int i = 0; i < 10000; ++i) {
    char name[64];
    // The part from i % 2400 repeats, while the last number keeps the names distinct: 0 gives
    // 20260101-0000-note-00000.md and 2400 gives 20260101-0000-note-02400.md.
    std::snprintf(name, sizeof name, "20260101-%04d-note-%05d.md", i % 2400, i);
    // The stream is a temporary that closes at the end of the statement, so all the notes are
    // written out before the reads are timed.
    std::ofstream(notes / name, std::ios::binary) << note;
  }
  print("handoff_read n=10 in 10,000 notes", timed(30, [&](int) { (void)qyx::workflow::handoff_read(project.string(), 10); }));
  print("floor: listing the folder alone", timed(30, [&](int) {
          std::size_t n = 0;
          // Touches the name of each entry and uses the sum below, so the listing cannot be
          // optimised away; an empty folder aborts the program.
          for (const auto& e : fs::directory_iterator(notes)) n += e.path().filename().native().size() > 0;
          if (n == 0) std::abort();
        }));
  return 0;
}
