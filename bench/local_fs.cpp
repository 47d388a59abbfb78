// The client's file actions: grep over a generated 100k-file tree against ripgrep (time, peak
// memory, identical matches), the project summary of the same tree, the latency of a write
// with its gate per file kind (cargo on a mid-size crate), and an edit of a 10 MB file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "bench/support/bench_support.hpp"
#include "bridge/file_actions.hpp"
#include "bridge/grep_files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using qyx::client::bridge::grep_files;
using qyx::client::bridge::local_fs;

// Creates missing parent folders and replaces any earlier content. The stream is closed on return,
// so a reader sees the whole text.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// 100 folders of 10 folders of 100 files, 12 lines each; one file in 700 holds a needle line.
const fs::path& tree() {
  // Built once by whichever benchmark asks first, then shared by the grep and the summary.
  static const fs::path root = [] {
    const fs::path r = qyx::bench::scratch_dir("local-fs") / "tree";
    // Runs on across all three loops, so n is a * 1000 + b * 100 + c. The needles fall on 0, 700,
    // 1400 and so on up to 99,400, which makes 143 matching files; number 700 is m0/s7/f0.rs.
    int n = 0;
    for (int a = 0; a < 100; ++a)
      for (int b = 0; b < 10; ++b)
        for (int c = 0; c < 100; ++c, ++n) {
          std::string text;
          for (int l = 0; l < 12; ++l) text += "fn item_" + std::to_string(l) + "() { let value = " + std::to_string(n) + "; }\n";
          if (n % 700 == 0) text += "// needle " + std::to_string(n) + "\n";
          put(r / ("m" + std::to_string(a)) / ("s" + std::to_string(b)) / ("f" + std::to_string(c) + ".rs"), text);
        }
    return r;
  }();
  return root;
}

// Returns the command's standard output only. The exit status is dropped, and a failed popen gives
// an empty string.
std::string shell_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    for (std::size_t k; (k = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, k);
    ::pclose(p);
  }
  return out;
}

void BM_GrepTree(benchmark::State& state) {
  const fs::path& root = tree();
  // Kept outside the loop because the last iteration's matches are compared with ripgrep's below.
  json r;
  qyx::bench::PeakMemory::Figures peak;
  for (auto _ : state) {
    qyx::bench::PeakMemory mem;
    r = grep_files(root.string(), "needle \\d+$", std::nullopt);
    peak = mem.stop();
  }
  std::set<std::string> ours, theirs;
  // Both sides become sets of "file:line", so the order in which the matches were found does not
  // matter.
  for (const auto& m : r["matches"]) ours.insert(m["file"].get<std::string>() + ":" + std::to_string(m["line"].get<int>()));
  const auto t0 = Clock::now();
  // Running from inside the root makes the printed paths relative. The ignore and hidden flags
  // make ripgrep search every file, and -j1 holds it to one thread. Its time includes starting the
  // shell and the process.
  const std::string rg = shell_output("cd '" + root.string() + "' && rg --no-ignore --hidden -n --no-heading -j1 -e 'needle \\d+$' .");
  const double rg_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::istringstream lines(rg);
  for (std::string line; std::getline(lines, line);) {
    const auto second = line.find(':', line.find(':') + 1);
    theirs.insert(line.substr(2, second - 2));
  }
  state.counters["matches"] = static_cast<double>(ours.size());
  // Two empty sets do not count as identical, so a search that found nothing cannot pass as a
  // match. If ripgrep gives no output, the counter is 0 as well.
  state.counters["identical_to_rg"] = ours == theirs && !ours.empty() ? 1 : 0;
  state.counters["rg_1thread_ms"] = rg_ms;
  state.counters["peak_growth_MB"] = std::max(peak.hwm_growth_mb, peak.sampled_growth_mb);
}

void BM_Summary100k(benchmark::State& state) {
  const fs::path& root = tree();
  json r;
  for (auto _ : state) r = qyx::client::bridge::summarize_project(root.string());
  state.counters["files"] = r["files"].get<double>();
}

void BM_Edit10MB(benchmark::State& state) {
  const fs::path f = qyx::bench::scratch_dir("local-fs") / "big.txt";
  std::string text;
  // At about 34 bytes a line the file has well over 77,777 lines, so the line edited below exists,
  // and exactly once.
  for (int i = 0; text.size() < 10'000'000; ++i) text += "line number " + std::to_string(i) + " of the big file\n";
  put(f, text);
  int i = 0;
  for (auto _ : state) {
    // Even rounds add the suffix and odd rounds take it off again, so each edit finds the text the
    // previous one left.
    const std::string from = i % 2 ? "line number 77777 of the big file EDITED" : "line number 77777 of the big file";
    const std::string to = i % 2 ? "line number 77777 of the big file" : "line number 77777 of the big file EDITED";
    ++i;
    // The newline in the old text ties it to the end of the line, so the short form cannot match a
    // line that already has the suffix.
    const json r = local_fs({{"action", "edit"}, {"path", f.string()}, {"old", from + "\n"}, {"new", to + "\n"}});
    if (!r.value("ok", false)) state.SkipWithError("edit failed");
  }
}

// One write with its gate per kind: 0 json, 1 py, 2 js, 3 rs in a crate of 40 modules.
void BM_WriteGate(benchmark::State& state) {
  const fs::path dir = qyx::bench::scratch_dir("local-fs") / "gate";
  fs::path file;
  std::string content;
  switch (state.range(0)) {
    case 0: file = dir / "a.json", content = R"({"a": [1, 2, 3], "b": {"c": "d"}})"; break;
    case 1: file = dir / "a.py", content = "def f(x):\n    return x * 2\n"; break;
    case 2: file = dir / "a.js", content = "export function f(x) { return x * 2; }\n"; break;
    default: {
      const fs::path crate = dir / "crate";
      put(crate / "Cargo.toml", "[package]\nname = \"mid\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
      std::string lib;
      // Each module gets its file and its line in lib.rs; the two must agree for the crate to
      // compile. 40 modules of 25 functions make 1,000 functions.
      for (int m = 0; m < 40; ++m) {
        lib += "pub mod m" + std::to_string(m) + ";\n";
        std::string body;
        for (int k = 0; k < 25; ++k)
          body += "pub fn f" + std::to_string(k) + "(v: &[u32]) -> u32 { v.iter().map(|x| x * " + std::to_string(k + 1) +
                  ").sum() }\n";
        put(crate / "src" / ("m" + std::to_string(m) + ".rs"), body);
      }
      put(crate / "src/lib.rs", lib);
      // Replaces a module of 25 functions with one of a single function. No other module uses
      // them, so the crate still compiles.
      file = crate / "src/m0.rs";
      content = "pub fn f0(v: &[u32]) -> u32 { v.iter().sum() }\n";
    }
  }
  int i = 0;
  for (auto _ : state) {
    // Every second write adds a newline, so the content always differs from what the previous
    // round wrote.
    const json r = local_fs({{"action", "write"}, {"path", file.string()}, {"content", content + (i++ % 2 ? "\n" : "")}});
    if (!r.value("ok", false)) state.SkipWithError("write rejected");
  }
}

BENCHMARK(BM_GrepTree)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary100k)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Edit10MB)->Iterations(10)->Unit(benchmark::kMillisecond);
// Each argument is a run of its own with five writes, so every file kind gets a separate figure.
BENCHMARK(BM_WriteGate)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
