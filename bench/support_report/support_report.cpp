// The support report's build time with five log tails of 1.5 MB each (deflate 6), against
// `zip -6` of the same five files in the same run (the floor).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "bench/support/bench_support.hpp"
#include "ops/support_report.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = qyx::bench::fs;

// Keeps the fraction, so a span of 1500 microseconds is 1.5 ms.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Log-like lines, 1.5 MB.
std::string log_text(int seed) {
  std::string s;
  for (int i = 0; s.size() < qyx::ops::kReportLogTail; ++i)
    s += "2026-01-01T10:00:" + std::to_string((i + seed) % 60) + "+00:00 [INFO] chat=c" + std::to_string(i * 7 % 1000) +
         " turn step=" + std::to_string(i) + " tool=grep_files ms=" + std::to_string(i * 13 % 977) + "\n";
  // The loop stops at the first line that reaches the size; cutting the excess gives each file
  // exactly kReportLogTail bytes, its last line possibly broken off.
  s.resize(qyx::ops::kReportLogTail);
  return s;
}

}  // namespace

int main() {
  const fs::path root = qyx::bench::scratch_dir("support-report");
  ::setenv("QYX_HOME", (root / "h").c_str(), 1);
  ::unsetenv("QYX_DATA_DIR");
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  ::setenv("QYX_DOCUMENTS_DIR", (root / "docs").c_str(), 1);
  ::setenv("QYX_ROUTER_URL", "http://127.0.0.1:9", 1);
  // Asked for after the variables above are set, so that a lookup which reads them lands in the
  // scratch folder.
  const fs::path logs = qyx::base::server_logs_dir();
  const std::vector<fs::path> files = {logs / "server.log", logs / "server.log.1", logs / "ui_errors.jsonl",
                                       root / "docs" / "qyx_agent.log", root / "docs" / "client-crash.log"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    fs::create_directories(files[i].parent_path());
    qyx::testing::write_text(files[i], log_text(static_cast<int>(i)));
  }
  // The report logs a line: keep server.log at its size so each run reads the same tail.
  std::vector<double> ours, floor;
  for (int run = 0; run < 7; ++run) {
    const auto t = Clock::now();
    auto r = qyx::ops::build_support_report();
    // Stored before the check, but a failed build ends the program, so no failed run reaches the
    // percentiles.
    ours.push_back(ms(Clock::now() - t));
    if (!r) {
      std::fprintf(stderr, "report: %s\n", r.error().c_str());
      return 1;
    }
    fs::remove((*r)["path"].get<std::string>());
    // -j stores bare file names, which works because the five names differ.
    std::string cmd = "zip -q -6 -j '" + (root / "floor.zip").string() + "'";
    for (const auto& f : files) cmd += " '" + f.string() + "'";
    // This span includes starting the shell and zip.
    const auto z = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    floor.push_back(ms(Clock::now() - z));
    // zip would update an archive that is still there instead of making a new one.
    fs::remove(root / "floor.zip");
  }
  const auto a = qyx::bench::percentiles(ours), b = qyx::bench::percentiles(floor);
  std::printf("support report, five 1.5 MB tails: p50 %8.1f ms  p95 %8.1f ms  (7 builds)\n", a.p50, a.p95);
  std::printf("zip -6 of the same files:          p50 %8.1f ms  p95 %8.1f ms\n", b.p50, b.p95);
  // Flushed first so that the figures come before uptime's output when stdout is a pipe or a file.
  std::fflush(stdout);
  std::system("uptime");
  return 0;
}
