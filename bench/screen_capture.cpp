// A 3840x2160 Xvfb screen captured as 12 JPEG tiles, per capture, beside ImageMagick's import
// of the same screen to a JPEG. Memory: the RGBA buffers a capture holds at its peak (the
// screen and one tile's crop) and the base64 texts it returns, plus the process's peak RSS.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "bench/support/bench_support.hpp"
#include "tests/fixtures/virtual_screen.hpp"
#include "codetools/code_tools.hpp"
#include "common/proc/process.hpp"
#include "tests/fixtures/command_output.hpp"

namespace {

using namespace std::chrono_literals;

qyx::testing::VirtualScreen& screen() {
  static qyx::testing::VirtualScreen x({.size = "3840x2160"});
  return x;
}

void BM_CaptureTiles(benchmark::State& state) {
  if (screen().display().empty()) return state.SkipWithError("Xvfb did not start");
  ::setenv("DISPLAY", screen().display().c_str(), 1);
  const auto dir = qyx::bench::scratch_dir("screen_capture");
  ::setenv("TMPDIR", dir.c_str(), 1);
  // A screen with some detail, so the encoder has work like a real desktop's.
  qyx::testing::command_output("DISPLAY=" + screen().display() + " xsetroot -mod 16 16 -fg '#3070c0' -bg '#f0f0e0'");
  std::size_t base64 = 0;
  int tiles = 0, w = 0, h = 0;
  for (auto _ : state) {
    auto r = qyx::client::codetools::capture_screenshot(nlohmann::json::object());
    if (!r.value("ok", false)) return state.SkipWithError(r.dump().c_str());
    base64 = 0;
    for (const auto& u : r["image_uris"]) base64 += u.get_ref<const std::string&>().size();
    tiles = r["tiles"];
    w = r["width"];
    h = r["height"];
  }
  state.counters["tiles"] = tiles;
  state.counters["rgba_peak_mb"] = (static_cast<double>(w) * h * 4 + 1280.0 * 720 * 4) / 1e6;
  state.counters["base64_mb"] = static_cast<double>(base64) / 1e6;
  state.counters["max_rss_mb"] = qyx::bench::max_rss_mb();
}
BENCHMARK(BM_CaptureTiles)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ImportJpeg(benchmark::State& state) {
  if (screen().display().empty()) return state.SkipWithError("Xvfb did not start");
  const auto out = qyx::bench::scratch_dir("screen_capture_import") / "root.jpg";
  for (auto _ : state)
    qyx::testing::command_output("DISPLAY=" + screen().display() + " import -window root -quality 90 " + out.string());
}
BENCHMARK(BM_ImportJpeg)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
