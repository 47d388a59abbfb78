// Figures of the index's upkeep on a generated tree (10,000 files, and 50,000 with the walker's
// file cap raised): verify_shards (every shard read and hashed) against `cat` of the shard
// folder to /dev/null in the same run, the stat-only check_index_health and
// index_status_report, repair_index_shards after one deleted shard against a full build, and
// check_fault_point with QYX_FAULT_POINTS unset next to one shard write.
//   index_verify [10000|50000]...   (both when not given)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "index-core/fault_points.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_files.hpp"
#include "index-core/index_health.hpp"
#include "index-core/index_status.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/shard_repair.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The steady clock keeps the figure unaffected by system clock changes, and the double result
// keeps fractions of a millisecond.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Files spread over 40 top-level folders (40 layers), Python and TypeScript in turn.
fs::path make_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const std::string n = std::to_string(i);
    // The folder comes from the number alone: file 837 goes to layer37/sub2. A layer has the
    // parity of its files, so even layers hold only Python and odd ones only TypeScript, with ten
    // files in each subfolder.
    const fs::path dir = root / ("layer" + std::to_string(i % 40)) / ("sub" + std::to_string(i / 400));
    // The stream below does not create missing folders, so this must come first; it does nothing
    // when the folder is already there.
    fs::create_directories(dir);
    if (i % 2 == 0)
      std::ofstream(dir / ("m" + n + ".py"), std::ios::binary)
          << "\"\"\"Module " << n << ".\"\"\"\nimport os\n\nclass Keeper" << n << ":\n    def keep(self, v):\n"
          << "        return os.path.join(v, 'k')\n\ndef keeper_" << n << "():\n    return Keeper" << n << "()\n";
    else
      std::ofstream(dir / ("m" + n + ".ts"), std::ios::binary)
          << "// Module " << n << ".\nimport { join } from './m" << (i + 2) << "';\n\nexport function show" << n
          << "(a: string): string { return join(a); }\n";
  }
  return root;
}

// Times the whole loop and divides, so the loop's own small cost is part of the mean. rounds must
// be above zero. Callers scale the result: times 1e3 for microseconds, times 1e6 for nanoseconds.
template <typename F>
double mean_ms(int rounds, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return ms_since(t0) / rounds;
}

// The steps depend on their order: the tree, then the full build that makes the shards, then the
// read-only figures on the complete set, and last the deletion with its repair, which changes the
// folder the earlier figures need.
void figures(int files, const fs::path& scratch) {
  const fs::path root = make_tree(scratch / ("tree" + std::to_string(files)), files);
  auto t0 = Clock::now();
  auto built = qyx::index::build_index(root, {.force = true});
  const double build_ms = ms_since(t0);
  // A failed build ends only this size; main goes on with the next one.
  if (!built) {
    std::printf("build failed: %s\n", built.error().c_str());
    return;
  }
  const fs::path shards = qyx::index::qyx_dir(root) / "aoci.shards";
  // Decimal megabytes. Divided by milliseconds and multiplied by 1e3 this gives MB/s: 12 MB in 60
  // ms is 200 MB/s.
  const double shard_mb = (*built)["shard_bytes"].get<double>() / 1e6;
  std::printf("generated %d files, %s layers, %.1f MB of layer shards; full build %.0f ms\n", files,
              (*built)["shard_layers"].dump().c_str(), shard_mb, build_ms);

  // Declared outside the lambda so that the last round's result is still there for the printed
  // line.
  json v;
  const double verify_ms = mean_ms(5, [&] { v = qyx::index::verify_shards(root); });
  // The quotes cover the folder only; the wildcard stays outside them so that the shell expands
  // it.
  const std::string cat = "cat '" + shards.string() + "'/*.json > /dev/null";
  // The time includes starting a shell and cat, in each of the five rounds.
  const double cat_ms = mean_ms(5, [&] { [[maybe_unused]] int rc = std::system(cat.c_str()); });
  std::printf("  verify_shards       %8.1f ms per call (ok %s), %.1f MB read: %.0f MB/s; cat of the folder %.1f ms (%.0f MB/s)\n",
              verify_ms, v["ok"].dump().c_str(), shard_mb, shard_mb / verify_ms * 1e3, cat_ms, shard_mb / cat_ms * 1e3);

  const double health_us = mean_ms(2000, [&] { (void)qyx::index::check_index_health(root); }) * 1e3;
  const double status_us = mean_ms(2000, [&] { (void)qyx::index::index_status_report(root); }) * 1e3;
  std::printf("  check_index_health  %8.1f us per call\n", health_us);
  std::printf("  index_status_report %8.1f us per call\n", status_us);

  // Read before the deletion, as it gives the shard's name. It is dereferenced unchecked and so
  // relies on the successful build above.
  const json manifest = *qyx::index::load_shards_manifest(root);
  // The first file of the first layer: its one shard, or its first part.
  fs::remove(shards / qyx::index::shard_parts(manifest["layers"].begin().value()).front()->at("shard").get<std::string>());
  // The clock restarts after the deletion, so only the repair is timed. It runs once, since a
  // second call would start from a folder already repaired.
  t0 = Clock::now();
  auto repaired = qyx::index::repair_index_shards(root);
  const double repair_ms = ms_since(t0);
  std::printf("  repair_index_shards %8.0f ms after one deleted shard (%s, ok %s) against the full build's %.0f ms\n",
              repair_ms, repaired ? (*repaired)["rebuilt_from"].get<std::string>().c_str() : repaired.error().c_str(),
              repaired ? (*repaired)["ok"].dump().c_str() : "-", build_ms);
}

void fault_point_figures(const fs::path& scratch) {
  ::unsetenv("QYX_FAULT_POINTS");
  // One call is too short to time alone; at 5 ns each, two million calls last 10 ms.
  constexpr int kCalls = 2'000'000;
  const double point_ns = mean_ms(kCalls, [] { qyx::index::check_fault_point("index.rename.pre"); }) * 1e6;
  const std::string bytes(40'000, 'x');
  const fs::path shard = scratch / "one" / "s.json";
  // All 200 rounds write the same path, so the later ones replace an existing file.
  const double write_us = mean_ms(200, [&] { (void)qyx::index::write_file_atomic(shard, bytes); }) * 1e3;
  std::printf("check_fault_point, variable unset: %.1f ns per call; one 40 kB shard write (4 points): %.0f us\n",
              point_ns, write_us);
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each figure as soon as it is printed, even into a pipe. It must be set
  // before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::setenv("QYX_INDEX_MAX_FILES", "100000", 1);  // the walker's default cap is 5,000
  std::vector<int> sizes;
  // atoi gives 0 for text that is no number, and the loop below skips it. Such an argument still
  // counts as given, so the defaults are not used.
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 50000};
  const fs::path scratch = qyx::bench::scratch_dir("index_verify");
  for (int n : sizes)
    if (n > 0) figures(n, scratch);
  fault_point_figures(scratch);
  return 0;
}
