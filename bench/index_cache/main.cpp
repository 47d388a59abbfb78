// Figures of the index's JSON file cache on a generated 20 MB aoci.json: a hit (one stat and a
// shared value) against a miss (read and parse), with python3's json.load of the same file as
// the peer.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "index-core/index_files.hpp"
#include "index-core/json_file_cache.hpp"
#include "tests/fixtures/command_output.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Entries shaped as a build writes them until the pretty text passes `bytes`.
std::string aoci_text(std::size_t bytes) {
  json files = json::object();
  std::string text;
  // The loop has no bound of its own; the size test below is its only way out. Entry 250 gets the
  // path pkg2/m250.py, so each package holds 100 modules and no path repeats.
  for (int i = 0;; ++i) {
    const std::string path = "pkg" + std::to_string(i / 100) + "/m" + std::to_string(i) + ".py";
    json detail = json::array();
    json symbols = json::array();
    for (int f = 0; f < 3; ++f) {
      const std::string name = "func_" + std::to_string(i) + "_" + std::to_string(f);
      symbols.push_back(name);
      detail.push_back({{"kind", "fn"}, {"line", 3 + f * 3}, {"name", name}});
    }
    files[path] = {{"content_hash", "0123456789abcdef"}, {"dependents", json::array()},
                   {"deps", json::array({"pkg0/m0.py"})}, {"doc", "Module " + std::to_string(i) + "."},
                   {"ext", "py"}, {"imports", json::array({"pkg.m0"})}, {"keywords", json::array({"module", "thing"})},
                   {"layer", "pkg" + std::to_string(i / 100)}, {"mtime", 1700000000}, {"path", path},
                   {"size", 240}, {"symbols", symbols}, {"symbols_detail", detail}};
    // Each test serializes the whole tree again, so it runs once per 2,000 entries, first at i =
    // 1999. The text may therefore pass the asked size by up to one batch of entries.
    if (i % 2000 == 1999) {
      text = qyx::core::json_pretty(json{{"version", 1}, {"files", files}});
      if (text.size() >= bytes) return text;
    }
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path root = qyx::bench::scratch_dir("index-cache");
  const std::string text = aoci_text(20'000'000);
  if (auto w = qyx::core::write_atomic(qyx::index::aoci_json_path(root), text, 0644); !w) {
    std::fprintf(stderr, "%s\n", w.error().c_str());
    return 1;
  }
  std::printf("aoci.json of %.1f MB\n", static_cast<double>(text.size()) / 1e6);

  // Starts above any real timing, so the first pass replaces it and the minimum of the five
  // remains.
  double miss_ms = 1e300;
  for (int i = 0; i < 5; ++i) {
    // Without this reset the passes after the first would find the document in the cache, and the
    // minimum would be the time of a hit.
    qyx::index::testing::reset_json_file_cache();
    const auto t0 = Clock::now();
    auto v = qyx::index::load_aoci_json(root);
    miss_ms = std::min(miss_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!v->is_object()) std::fprintf(stderr, "not loaded\n");
  }
  const int hits = 100'000;
  // The last miss above left the document cached, so these calls measure the hit path. One hit is
  // too short to time alone, hence one span over all of them: 200 ms for 100,000 calls would print
  // as 2.00 us.
  const auto t0 = Clock::now();
  for (int i = 0; i < hits; ++i) qyx::index::load_aoci_json(root);
  const double hit_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / hits;
  std::printf("miss (read + parse): %.1f ms (best of 5)\nhit (stat + shared value): %.2f us (mean of %d)\n", miss_ms,
              hit_us, hits);
  std::printf("%s\n", qyx::core::json_compact(qyx::index::cache_stats_json()).c_str());

  // The script sits in single quotes for the shell, so its Python strings use double quotes only.
  // The path arrives as sys.argv[1], and the best of five matches how the miss is taken.
  const std::string py = qyx::testing::command_output(
      "python3 -c 'import json,sys,time\n"
      "best=1e9\n"
      "for _ in range(5):\n"
      "  t=time.perf_counter(); f=open(sys.argv[1],\"rb\"); json.load(f); f.close(); best=min(best,time.perf_counter()-t)\n"
      "print(\"%.1f\" % (best*1000))' '" +
      qyx::index::aoci_json_path(root).string() + "'");
  std::printf("python3 json.load of the same file: %s ms (best of 5)\n", py.c_str());
}
