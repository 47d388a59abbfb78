// Figures of the spec status on a project of 1,000 native and 1,000 legacy specs: the latency
// of spec_status_all and the bytes and reads it costs, against ripgrep counting the checkboxes
// of the same files (the floor of the reading), and one figure each for spec_validate and
// spec_list_json, which list the specs once per call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "tests/fixtures/command_output.hpp"
#include "workflow/spec_list.hpp"
#include "workflow/spec_status.hpp"
#include "workflow/spec_validate.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Makes the missing parent folders and replaces an existing file. The temporary stream is closed
// at the end of its statement, so the text has left the stream's buffer before the function
// returns.
void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// rchar and syscr of /proc/self/io.
std::pair<std::uint64_t, std::uint64_t> io_reads() {
  // These are running totals for the whole process, so a cost is the difference of two readings.
  // rchar counts bytes handed over by read calls even when they come from the page cache, which is
  // why warming the cache doesn't hide them.
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t v = 0, rchar = 0, syscr = 0;
  while (in >> key >> v) {
    if (key == "rchar:") rchar = v;
    if (key == "syscr:") syscr = v;
  }
  return {rchar, syscr};
}

// Times each run separately and returns the middle one, so one slow run doesn't shift the figure.
// runs must be above zero; an odd count has a true middle, as index 5 of 11 or index 2 of 5.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  const fs::path project = qyx::bench::scratch_dir("spec-status") / "proj";
  const fs::path spec = project / ".qyx" / "spec";
  std::string tasks = "# Tasks\n";
  // Tasks 0, 3, 6 and 9 are ticked, so every tasks.md has four of its ten done.
  for (int t = 0; t < 10; ++t) tasks += "- [" + std::string(t % 3 ? " " : "x") + "] task " + std::to_string(t) + "\n";
  std::size_t files = 0;
  for (int i = 0; i < 1000; ++i) {
    const fs::path dir = spec / ("feature-" + std::to_string(i));
    put(dir / "spec.md", "# Feature " + std::to_string(i) + "\n\n## Acceptance criteria\n- [x] AC1 \n- [ ] AC2 \n" +
                             std::string(1500, 'x') + "\n");
    put(dir / "plan.md", "# Plan\n");
    put(dir / "tasks.md", tasks);
    // Counts spec.md and tasks.md but leaves plan.md out. With the 250 converge.md files, 200
    // status files and 1,000 legacy specs, the printed total is 3,450.
    files += 2;
    // The comma keeps the increment under the if, so files grows only when the file is written.
    if (i % 4 == 0) put(dir / "converge.md", "- Verdict: **partial**\n"), ++files;
    if (i % 5 == 0) put(dir / "status", "active\n"), ++files;
  }
  const char* states[] = {"planned", "active", "done"};
  for (int i = 0; i < 1000; ++i) {
    // The state is the folder name, taken from i % 3: 334 specs are planned and 333 each are
    // active and done. Number 999, the one spec_validate is given below, lands in planned.
    put(project / "specs" / states[i % 3] / (std::to_string(i) + "-legacy.md"),
        "---\nid: " + std::to_string(i) + "\ntitle: Legacy " + std::to_string(i) + "\naoci_refs: a.rs\n---\n- [ ] one\n" +
            std::string(1500, 'y') + "\n");
    ++files;
  }

  (void)qyx::workflow::spec_status_all(project.string());  // warm the page cache
  // The two readings enclose exactly one call, made after the warm-up. The timed runs come later
  // so that their reads don't enter the difference.
  const auto before = io_reads();
  const auto once = qyx::workflow::spec_status_all(project.string());
  const auto after = io_reads();
  const double status_ms = median_ms(11, [&] { (void)qyx::workflow::spec_status_all(project.string()); });
  // -F takes the pattern literally, so the bracket isn't a regular expression, and -- keeps its
  // leading dash from being read as an option. The time includes starting the rg process.
  const std::string rg = "rg -c -F -- '- [' " + spec.string() + " " + (project / "specs").string() + " > /dev/null";
  const double rg_ms = median_ms(11, [&] { (void)qyx::testing::command_output(rg); });
  const double validate_ms = median_ms(5, [&] { (void)qyx::workflow::spec_validate(project.string(), "999-legacy"); });
  const double list_ms = median_ms(5, [&] { (void)qyx::workflow::spec_list_json(project.string()); });

  std::printf("specs listed: %zu (legacy %s)\n", once["items"].size(), once["legacy_items"].dump().c_str());
  std::printf("files read per call: %zu (by the layout); bytes read %llu, read calls %llu\n", files,
              static_cast<unsigned long long>(after.first - before.first),
              static_cast<unsigned long long>(after.second - before.second));
  std::printf("spec_status_all: %.1f ms (median of 11)\n", status_ms);
  // A ratio above 1 means spec_status_all took longer than rg.
  std::printf("rg -c -F '- [' over the same files: %.1f ms (median of 11); ratio %.2f\n", rg_ms, status_ms / rg_ms);
  std::printf("spec_validate: %.1f ms, spec_list_json: %.1f ms (median of 5)\n", validate_ms, list_ms);
}
