// Figures of the index's read side on generated trees (10,000 and 50,000 Python files that
// import each other) and the cloned Python standard library: build_project_map with 400 files
// / 1,200 symbols and with the automatic 140 / 700, module_graph depth 6 on the layer shards
// against the full index, and lookup_symbols_detail warm with its split (choosing the document,
// matching names, the staleness stats); p50/p99 of each, with `rg -l` of the same symbol name
// over the tree as the peer.
//   index_lookups [10000|50000|python]...   (all three when not given)
// The first lookup of a process: `index_lookups cold [N]` builds a tree of N files (50,000 by
// default) and runs five pairs, each a fresh process: this program looking the name up once,
// and readtags on universal-ctags' tags of the same tree; min and median of each, peak RSS, the
// machine's load.
// The first call of each reader of a turn: `index_lookups graph [N]` builds a tree of N files
// (50,000 by default) and runs each call five times, each in a fresh process: the ranked query
// of a turn's start, the project map, the module graph of a file, the enrichment's facts of a
// file, the symbol lookup, the chunks the semantic search reads, the layer manifest alone, and the turn's query and map
// together; first with the index just built (its manifest fresh), then with every index file's
// time moved back a minute (a manifest the graph takes as old), then so read through the whole
// documents, as before the layers' symbol and edge files (QYX_BENCH_DOCUMENTS). Min and median of the call's own
// time, the process's wall time and peak RSS, the machine's load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/bench_support.hpp"
#include "context/enrich_facts.hpp"
#include "index-core/chunk_reading.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_health.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/index_files.hpp"
#include "index-core/module_graph.hpp"
#include "index-core/project_map.hpp"
#include "index-core/symbol_lookup.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Packages of 100 modules; each module imports the one before it and the first of its package,
// and defines a class and three functions.
fs::path generate(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("pkg" + std::to_string(i / 100));
    fs::create_directories(dir);
    std::ofstream out(dir / ("m" + std::to_string(i) + ".py"), std::ios::binary);
    if (i > 0) out << "import pkg" << (i - 1) / 100 << ".m" << i - 1 << "\n";
    if (i % 100 != 0) out << "import pkg" << i / 100 << ".m" << (i / 100) * 100 << "\n";
    out << "\nclass Widget" << i << ":\n    pass\n";
    for (int f = 0; f < 3; ++f) out << "\ndef step_" << i << "_" << f << "(x):\n    return x\n";
  }
  return root;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void series(const char* label, int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(ms_since(t0));
  }
  std::printf("  %-44s p50 %8.2f ms  p99 %8.2f ms  (%d runs)\n", label, pct(ms, 0.5), pct(ms, 0.99), runs);
}

void figures(const std::string& name, const fs::path& root, const std::string& symbol, const std::string& start) {
  std::printf("== %s\n", name.c_str());
  auto t0 = Clock::now();
  auto built = qyx::index::build_index(root, {});
  std::printf("  build %.0f ms, %s files\n", ms_since(t0), built ? (*built)["files"].dump().c_str() : "failed");
  const std::string r = root.string();

  for (auto [files, symbols] : {std::pair<std::size_t, std::size_t>{400, 1200}, {140, 700}}) {
    auto m = qyx::index::build_project_map(r, files, symbols);
    char label[80];
    std::snprintf(label, sizeof label, "project map %zu/%zu (%s nodes)", files, symbols,
                  m ? (*m)["stats"]["nodes"].dump().c_str() : "failed");
    series(label, 20, [&] { (void)qyx::index::build_project_map(r, files, symbols); });
  }

  auto g = qyx::index::module_graph(r, start, "both", 6);
  std::printf("  graph from %s: %zu nodes, source %s\n", start.c_str(), g ? (*g)["nodes"].size() : 0,
              g && g->contains("source") ? (*g)["source"].get<std::string>().c_str() : "-");
  series("module_graph depth 6, manifest source", 50, [&] { (void)qyx::index::module_graph(r, start, "both", 6); });
  // An old manifest sends the walk to the full index (aoci.json itself is still fresh).
  fs::last_write_time(qyx::index::index_shards_manifest_path(root), fs::file_time_type::clock::now() - std::chrono::seconds(45));
  series("module_graph depth 6, full source", 50, [&] { (void)qyx::index::module_graph(r, start, "both", 6); });

  qyx::index::testing::reset_symbol_tables();
  t0 = Clock::now();
  auto first = qyx::index::lookup_symbols_detail(r, symbol, 100);
  std::printf("  symbol lookup \"%s\" cold (name table made) %.2f ms, %zu found\n", symbol.c_str(), ms_since(t0),
              first["symbols"].size());
  qyx::index::SymbolLookupTimes times;
  const int n = 50;
  series("lookup_symbols_detail warm", n, [&] { (void)qyx::index::lookup_symbols_detail(r, symbol, 100, &times); });
  std::printf("  split per lookup: document %.3f ms, names %.3f ms, stats %.3f ms\n", times.choose_ns / 1e6 / n,
              times.match_ns / 1e6 / n, times.stat_ns / 1e6 / n);
  series("rg -l (peer)", 10, [&] {
    std::system(("rg -l -e '" + symbol + "' '" + r + "' >/dev/null 2>&1").c_str());
  });
}

// The child of a cold pair: one lookup in a fresh process, its own time and answer's size.
int cold_child(const std::string& root, const std::string& symbol) {
  const auto t0 = Clock::now();
  const auto answer = qyx::index::lookup_symbols_detail(root, symbol, 100);
  const double ms = ms_since(t0);
  std::printf("%.2f %zu %s\n", ms, answer.value("symbols", nlohmann::json::array()).size(),
              answer.value("ok", false) ? "ok" : answer.value("state", "failed").c_str());
  return 0;
}

// The five pairs, run by a fresh exec of this program that loads nothing itself, so that each
// child's peak is its own (see run_child).
int cold_pairs(const std::string& root, const std::string& tags, const std::string& symbol) {
  const bool peer = !tags.empty();
  std::vector<qyx::bench::ChildRun> ours, theirs;
  std::vector<double> in_call;
  const std::string load = qyx::bench::load_average();
  for (int i = 0; i < 5; ++i) {
    auto r = qyx::bench::run_child({"/proc/self/exe", "cold-child", root, symbol});
    in_call.push_back(std::atof(r.out.c_str()));
    if (i == 0) std::printf("  first answer (ms, symbols, state): %s", r.out.c_str());
    ours.push_back(std::move(r));
    if (peer) theirs.push_back(qyx::bench::run_child({"readtags", "-t", tags, "-i", "-p", symbol}));
  }
  std::sort(in_call.begin(), in_call.end());
  std::printf("  ours (a process each): %s; the lookup itself min %.1f ms, median %.1f ms\n",
              qyx::bench::child_runs_summary(ours).c_str(), in_call.front(), in_call[in_call.size() / 2]);
  std::printf("  readtags (a process each): %s\n", peer ? qyx::bench::child_runs_summary(theirs).c_str() : "not run");
  std::printf("  load before %s, after %s\n", load.c_str(), qyx::bench::load_average().c_str());
  return 0;
}

void cold_figures(const fs::path& scratch, int n) {
  const fs::path root = generate(scratch / ("cold" + std::to_string(n)), n);
  auto t0 = Clock::now();
  auto built = qyx::index::build_index(root, {});
  std::error_code ec;
  std::printf("== cold lookup, generated %d files: build %.0f ms; aoci.json %.1f MB\n", n, ms_since(t0),
              static_cast<double>(fs::file_size(qyx::index::aoci_json_path(root), ec)) / 1e6);
  if (!built) return;
  const std::string tags = (scratch / ("cold" + std::to_string(n) + ".tags")).string();
  const bool peer = qyx::bench::run_child({"ctags", "-R", "--exclude=.qyx", "-f", tags, "."}, root).status == 0;
  const auto pairs =
      qyx::bench::run_child({"/proc/self/exe", "cold-pairs", root.string(), peer ? tags : "", "Widget" + std::to_string(n - 1)});
  std::printf("%s", pairs.out.c_str());
}

// One cold call in a fresh process: its time, and what it answered in short.
int graph_child(const std::string& kind, const std::string& root, const std::string& file) {
  namespace ix = qyx::index;
  // The readers as they were before the layers' symbol and edge files: the whole documents.
  std::optional<ix::testing::DocumentsOnly> documents;
  if (std::getenv("QYX_BENCH_DOCUMENTS")) documents.emplace();
  const auto t0 = Clock::now();
  std::string said;
  auto said_of = [](const std::expected<nlohmann::json, std::string>& r, const char* key) {
    if (!r) return "failed: " + r.error();
    const auto it = r->find(key);
    return it == r->end() ? std::string("-") : it->is_array() ? std::to_string(it->size()) : it->dump();
  };
  if (kind == "query" || kind == "turn") {
    said = "hits " + said_of(ix::query_index(root, "widget step", "", 15, 0), "results");
  }
  if (kind == "map" || kind == "turn") {
    said += " nodes " + said_of(ix::build_project_map(root, 140, 700), "nodes");
  } else if (kind == "graph") {
    auto g = ix::module_graph(root, file, "both", 6);
    said = "nodes " + said_of(g, "nodes") + " source " + said_of(g, "source");
  } else if (kind == "enrich") {
    const auto f = qyx::context::find_index_file(root, file);
    said = "outline " + std::to_string(qyx::context::file_symbol_outline(f).size()) + " facts " +
           std::to_string(qyx::context::describe_file_dependencies(f).size());
  } else if (kind == "manifest") {
    // The layer manifest every reader parses first, as a whole tree.
    const auto m = ix::load_shards_manifest(root);
    said = "layers " + std::to_string(m && m->is_object() ? m->value("layers", nlohmann::json::object()).size() : 0);
  } else if (kind == "symbols") {
    said = "symbols " + std::to_string(ix::lookup_symbols_detail(root, "widget1", 20).value("symbols", nlohmann::json::array()).size());
  } else if (kind == "chunks") {
    // What the semantic search reads of the index before it embeds: the health, then each layer.
    const auto health = ix::check_index_health(root);
    std::size_t chunks = 0;
    if (const auto m = ix::load_chunk_shards_manifest(root); m && m->is_object() && m->contains("layers"))
      for (const auto& [layer, _] : (*m)["layers"].items())
        chunks += ix::read_chunks_for_layer(root, layer, 4000).value("chunks", nlohmann::json::array()).size();
    said = "source " + health.value("source", "-") + " chunks " + std::to_string(chunks);
  }
  std::printf("%.2f %.1f %s\n", ms_since(t0), static_cast<double>(qyx::bench::status_kb("VmHWM")) / 1024.0, said.c_str());
  return 0;
}

// Every index file's times moved back by `secs`, their order kept.
void age_index_files(const fs::path& root, int secs) {
  for (const auto& e : fs::recursive_directory_iterator(qyx::index::qyx_dir(root))) {
    if (!e.is_regular_file()) continue;
    std::error_code ec;
    const auto t = fs::last_write_time(e.path(), ec);
    if (!ec) fs::last_write_time(e.path(), t - std::chrono::seconds(secs), ec);
  }
}

// Five fresh processes per call, run by a fresh exec of this program that loads nothing itself.
int graph_runs(const std::string& root, const std::string& file) {
  const char* kinds[] = {"manifest", "query", "map", "graph", "enrich", "symbols", "chunks", "turn"};
  for (const char* phase : {"fresh", "aged", "documents"}) {
    // The whole-document readers, for comparison: as the index was read before.
    if (std::string(phase) == "documents") ::setenv("QYX_BENCH_DOCUMENTS", "1", 1);
    if (std::string(phase) == "aged") age_index_files(root, 60);
    std::printf("  -- index %s (load %s)\n", phase, qyx::bench::load_average().c_str());
    for (const char* kind : kinds) {
      std::vector<qyx::bench::ChildRun> runs;
      std::vector<double> in_call;
      std::string said;
      for (int i = 0; i < 5; ++i) {
        auto r = qyx::bench::run_child({"/proc/self/exe", "graph-child", kind, root, file});
        in_call.push_back(std::atof(r.out.c_str()));
        if (i == 0) said = r.out.substr(0, r.out.find('\n'));
        runs.push_back(std::move(r));
      }
      std::sort(in_call.begin(), in_call.end());
      std::printf("  %-8s call min %7.1f ms, median %7.1f ms; process %s; first: %s\n", kind, in_call.front(),
                  in_call[in_call.size() / 2], qyx::bench::child_runs_summary(runs).c_str(), said.c_str());
    }
  }
  std::printf("  load after %s\n", qyx::bench::load_average().c_str());
  return 0;
}

void graph_figures(const fs::path& scratch, int n) {
  const fs::path root = generate(scratch / ("graph" + std::to_string(n)), n);
  auto t0 = Clock::now();
  auto built = qyx::index::build_index(root, {});
  std::error_code ec;
  std::printf("== cold readers, generated %d files: build %.0f ms; aoci.json %.1f MB, aoci.query.json %.1f MB, layer manifest %.0f kB\n", n,
              ms_since(t0), static_cast<double>(fs::file_size(qyx::index::aoci_json_path(root), ec)) / 1e6,
              static_cast<double>(fs::file_size(qyx::index::query_cache_path(root), ec)) / 1e6,
              static_cast<double>(fs::file_size(qyx::index::index_shards_manifest_path(root), ec)) / 1e3);
  if (!built) return;
  const std::string file = "pkg" + std::to_string((n / 2) / 100) + "/m" + std::to_string(n / 2 + 50) + ".py";
  const auto runs = qyx::bench::run_child({"/proc/self/exe", "graph-runs", root.string(), file});
  std::printf("%s", runs.out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::setenv("QYX_INDEX_MAX_FILES", "100000", 1);
  if (argc == 4 && std::string(argv[1]) == "cold-child") return cold_child(argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "cold-pairs") return cold_pairs(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::string(argv[1]) == "graph-child") return graph_child(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::string(argv[1]) == "graph-runs") return graph_runs(argv[2], argv[3]);
  if (argc >= 2 && std::string(argv[1]) == "graph") {
    graph_figures(qyx::bench::scratch_dir("index_lookups_graph"), argc > 2 ? std::atoi(argv[2]) : 50000);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "cold") {
    const fs::path scratch = qyx::bench::scratch_dir("index_lookups_cold");
    cold_figures(scratch, argc > 2 ? std::atoi(argv[2]) : 50000);
    return 0;
  }
  std::vector<std::string> what(argv + 1, argv + argc);
  if (what.empty()) what = {"10000", "50000", "python"};
  const fs::path scratch = qyx::bench::scratch_dir("index_lookups");
  for (const auto& w : what) {
    if (w == "python") {
      if (auto clone = qyx::bench::clone_python_stdlib(scratch))
        figures("python3.11 standard library, cloned", *clone, "JSONDecoder", "json/__init__.py");
      else
        std::printf("python3.11: the clone failed\n");
    } else if (const int n = std::atoi(w.c_str()); n > 0) {
      const std::string last = std::to_string(n - 1);
      figures("generated " + w + " files", generate(scratch / ("gen" + w), n), "widget" + last,
              "pkg" + std::to_string((n / 2) / 100) + "/m" + std::to_string(n / 2) + ".py");
    }
  }
  std::printf("peak RSS %.0f MB\n", qyx::bench::max_rss_mb());
  return 0;
}
