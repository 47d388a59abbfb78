// Figures of the layer shards writer on a generated 50,000-entry index in 40 and in 500 layers:
// the first write, an unchanged rewrite (every shard reused), one changed entry and a new
// indexed_at (every shard written, as each build and update does), with the time split into
// assembly, hashing, reading the old shards and the atomic writes, the bytes written, and as
// the floor one atomic write of the same total bytes. It uses only write_index_shards, so the
// same file also builds against an older tree of the library (then without the split).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "index-core/file_entry.hpp"
#include "index-core/index_store.hpp"
#if __has_include("index-core/shard_writer.hpp")
#include "index-core/shard_writer.hpp"
#define QYX_SHARD_SPLIT 1
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string module_text(int i, int version) {
  std::string t = "\"\"\"Module " + std::to_string(i) + ".\"\"\"\n";
  if (i > 0) t += "import pkg.m" + std::to_string(i - 1) + "\n";
  for (int f = 0; f < 3; ++f)
    t += "\ndef func_" + std::to_string(i) + "_" + std::to_string(f) + "(x):\n    return x + " + std::to_string(version) + "\n";
  t += "\nclass Thing" + std::to_string(i) + ":\n    pass\n";
  return t;
}

std::string rel_path(int i, int per_folder) {
  return "pkg" + std::to_string(i / per_folder) + "/m" + std::to_string(i) + ".py";
}

// `files` entries, `per_folder` to a top folder (one layer each), as a build makes them.
json generate(int files, int per_folder) {
  json entries = json::object();
  for (int i = 0; i < files; ++i) {
    const std::string rel = rel_path(i, per_folder);
    const std::string text = module_text(i, 0);
    qyx::index::FileRead read{text, text.size(), 1'700'000'000};
    json e = qyx::index::build_file_entry(rel, read);
    e["deps"] = i > 0 ? json::array({rel_path(i - 1, per_folder)}) : json::array();
    e["dependents"] = i + 1 < files ? json::array({rel_path(i + 1, per_folder)}) : json::array();
    entries[rel] = std::move(e);
  }
  return json{{"version", 1},
              {"project", "/bench/project"},
              {"indexed_at", "2025-03-01T08:15:02.123456700+00:00"},
              {"stats", {{"files", files}, {"symbols", files * 4}, {"edges", files - 1}, {"reused", 0}, {"skipped", 0}}},
              {"files", std::move(entries)}};
}

double ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

struct Run {
  double total_ms = 0;
  double mb = 0;
#ifdef QYX_SHARD_SPLIT
  qyx::index::ShardWriteTimes times;
#endif
  json stats;
};

Run run_once(const fs::path& root, const json& doc) {
  Run r;
  const auto w0 = qyx::bench::written_bytes();
  const auto t0 = Clock::now();
#ifdef QYX_SHARD_SPLIT
  auto m = qyx::index::write_index_shards(root, doc, "build", json{{"build_ms", 1}}, &r.times);
#else
  auto m = qyx::index::write_index_shards(root, doc, "build", json{{"build_ms", 1}});
#endif
  r.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  r.mb = static_cast<double>(qyx::bench::written_bytes() - w0) / 1e6;
  if (!m) std::fprintf(stderr, "write failed: %s\n", m.error().c_str());
  else r.stats = m->contains("stats") ? (*m)["stats"] : json();
  return r;
}

void print(const char* what, const Run& r) {
  std::printf("  %-22s %8.1f ms  %6.1f MB written", what, r.total_ms, r.mb);
  if (r.stats.is_object() && r.stats.contains("shards_written"))
    std::printf("  (written %s, reused %s)", r.stats["shards_written"].dump().c_str(), r.stats["shards_reused"].dump().c_str());
#ifdef QYX_SHARD_SPLIT
  const auto& t = r.times;
  std::printf("\n  %-22s assemble and hash %.1f | read old %.1f | write_atomic %.1f | clean %.1f | manifest %.1f ms",
              "", ms(t.assemble_ns), ms(t.read_ns), ms(t.write_ns), ms(t.clean_ns), ms(t.manifest_ns));
#endif
  std::printf("\n");
}

// The median run of three by total time.
template <class F>
Run median_of_3(F&& f) {
  std::vector<Run> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(f(i));
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.total_ms < b.total_ms; });
  return runs[1];
}

void layout_figures(const fs::path& base, int layers) {
  const int files = 50'000;
  const json doc = generate(files, files / layers);
  std::printf("%d entries in %d layers\n", files, layers);
  const fs::path root = base / ("p" + std::to_string(layers));
  const Run first = median_of_3([&](int i) {
    const fs::path r = root / ("first" + std::to_string(i));
    fs::create_directories(r);
    return run_once(r, doc);
  });
  print("first write", first);
  fs::create_directories(root / "main");
  run_once(root / "main", doc);
  print("unchanged rewrite", median_of_3([&](int) { return run_once(root / "main", doc); }));
  print("one changed entry", median_of_3([&](int i) {
          json changed = doc;
          changed["files"][rel_path(777, files / layers)]["symbols"].push_back("extra_" + std::to_string(i));
          return run_once(root / "main", changed);
        }));
  print("new indexed_at", median_of_3([&](int i) {
          json fresh = doc;
          fresh["indexed_at"] = "2025-03-01T08:16:0" + std::to_string(i) + ".5+00:00";
          return run_once(root / "main", fresh);
        }));
  // The floor: the same total bytes in one atomic write.
  std::uint64_t total = first.stats.is_object() ? first.stats.value("shard_bytes", std::uint64_t{0}) : 0;
  if (total == 0)  // an older manifest: add up the shard files
    for (const auto& e : fs::directory_iterator(root / "main" / ".qyx" / "aoci.shards"))
      if (e.path().filename() != "manifest.json") total += e.file_size();
  const std::string blob(total, 'x');
  const Run floor = median_of_3([&](int) {
    Run r;
    const auto t0 = Clock::now();
    (void)qyx::core::write_atomic(root / "floor.bin", blob, 0644);
    r.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    r.mb = static_cast<double>(total) / 1e6;
    return r;
  });
  std::printf("  %-22s %8.1f ms  %6.1f MB (one core::write_atomic of the shards' total bytes)\n", "floor", floor.total_ms,
              floor.mb);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path base = qyx::bench::scratch_dir("index-shards");
  const std::string only = argc > 1 ? argv[1] : "";
  for (int layers : {40, 500})
    if (only.empty() || only == std::to_string(layers)) layout_figures(base, layers);
}
