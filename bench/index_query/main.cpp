// Figures of ranked queries over the code index: on a generated tree (10,000 or 50,000 files)
// and the cloned Python standard library, query_index cold (the view prepared: every file
// tokenised), warm (answered from the prepared view), p50/p99 over 50 queries; the warm symbol
// lookup beside readtags on universal-ctags' tags of the same tree; a query after idle (the
// index aged past the fresh time by the freshness clock: the answer's latency, then the
// background refresh it starts, its time and bytes written, nothing changed and after an edit
// in place); the first query after a one-file update, its view prepared from nothing and from
// the previous view; eight threads querying while a second process rebuilds; and `rg -c` of the query
// words over the same tree. The cold query and the eight threads during a rebuild each run in a
// fresh process of this program (its peak resident memory is theirs alone); min and median of 5
// where a figure is repeated, with the machine's load beside it.
//   index_query [10000|50000|python|idle|cold]...   (10000 and python when not given; "idle" also
//   waits a real 32 s before one more query on each tree; "cold": on a generated tree only its
//   builds, the index's size, the cold queries and rg)
//   index_query --cold-query <root> | --cold-query-aged <root> | --during-rebuild <root>
//   (the child processes)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench/support/bench_support.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_freshness.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/symbol_lookup.hpp"
#include "index-core/update_index.hpp"
#include "tests/fixtures/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

fs::path generate(const fs::path& root, int files) {
  static const char* kWords[] = {"store", "render", "parse", "cache", "token", "socket", "buffer", "index"};
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("top" + std::to_string(i % 20)) / ("d" + std::to_string(i / 1000));
    fs::create_directories(dir);
    const std::string n = std::to_string(i), w = kWords[i % 8], v = kWords[(i / 8) % 8];
    std::ofstream(dir / ("p" + n + ".py"), std::ios::binary)
        << "\"\"\"The " << w << " of part " << n << ".\"\"\"\nimport json\n\nclass " << w << "_" << v << n
        << ":\n    def load_" << v << "(self, key):\n        return json.loads(key)\n\ndef make_" << w << n
        << "():\n    pass\n";
  }
  return root;
}

std::vector<std::string> query_set() {
  static const char* kWords[] = {"store", "render", "parse", "cache", "token", "socket", "buffer", "index", "json",
                                 "load", "decoder", "thread", "path", "email", "http", "вход", "\"load_store\"",
                                 "make", "class", "queue", "abc", "heap", "string", "codec", "selector"};
  std::vector<std::string> out;
  for (int i = 0; i < 50; ++i)
    out.push_back(i < 25 ? kWords[i] : std::string(kWords[i % 25]) + " " + kWords[(i * 7) % 25]);
  return out;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The one-minute load average, as /proc/loadavg gives it.
std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

std::string min_median(std::vector<double> v, const char* unit = "ms") {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char out[96];
  std::snprintf(out, sizeof out, "min %.1f %s, median %.1f %s", v.front(), unit, v[v.size() / 2], unit);
  return out;
}

// This program again with `args`: its standard output, and its exit status (-1 when it could
// not run).
std::pair<std::string, int> run_self(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return {"", -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv{const_cast<char*>("index_query")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

double query_ms(const fs::path& root, const std::string& q) {
  const auto t0 = Clock::now();
  auto r = qyx::index::query_index(root.string(), q, "", 8, 0);
  const double ms = ms_since(t0);
  if (!r) std::printf("  query failed: %s\n", r.error().c_str());
  return ms;
}

double shell_ms(const std::string& cmd) {
  const auto t0 = Clock::now();
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc == 0 ? ms_since(t0) : -1;
}

// The warm symbol lookup, p50 over 50, beside readtags (a process each, p50 over 9) on the tags
// universal-ctags writes for the same tree.
void symbol_figures(const fs::path& root, const std::string& symbol) {
  (void)qyx::index::lookup_symbols_detail(root.string(), symbol, 100);  // the name table made
  std::vector<double> ours;
  std::size_t found = 0;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    const auto r = qyx::index::lookup_symbols_detail(root.string(), symbol, 100);
    ours.push_back(ms_since(t0));
    found = r.contains("symbols") ? r["symbols"].size() : 0;
  }
  std::printf("  symbol lookup \"%s\" warm p50 %.2f ms (%zu found)", symbol.c_str(), pct(ours, 0.5), found);
  const std::string tags = root.string() + ".tags";
  const double tag_ms = shell_ms("ctags -R --exclude=.qyx -f '" + tags + "' '" + root.string() + "'");
  if (tag_ms < 0) {
    std::printf(" | readtags: not run (universal-ctags missing)\n");
    return;
  }
  std::vector<double> peer;
  for (int i = 0; i < 9; ++i) peer.push_back(shell_ms("readtags -t '" + tags + "' -p '" + symbol + "'"));
  const double p50 = pct(peer, 0.5);
  std::printf(" | readtags -p p50 %.2f ms (ctags -R %.0f ms) | ours/readtags %.2f\n", p50, tag_ms,
              pct(ours, 0.5) / std::max(p50, 1e-9));
}

bool waits_for_refresh(const fs::path& root) {
  return qyx::index::testing::wait_index_refresh_idle(root, std::chrono::minutes(5));
}

// A query after idle: the index aged past the fresh time (the freshness clock moved, no sleep),
// answered at once, and the background refresh it starts, waited for.
void after_idle_figures(const fs::path& root, const std::string& edited, std::string edit_text,
                        const std::string& needle) {
  using qyx::index::testing::advance_freshness_clock;
  auto aged_query = [&](const std::string& q, nlohmann::json* out) {
    advance_freshness_clock(std::chrono::seconds(40));
    const auto t0 = Clock::now();
    auto r = qyx::index::query_index(root.string(), q, "", 8, 0);
    const double ms = ms_since(t0);
    advance_freshness_clock(std::chrono::seconds(-40));
    if (r && out) *out = *r;
    return ms;
  };
  // What a query after idle ran first until now: a build of the tree that finds nothing changed.
  {
    const auto t0 = Clock::now();
    auto r = qyx::index::build_index(root, {});
    std::printf("  a build that finds nothing changed (what the query after idle ran first before) %.0f ms%s\n",
                ms_since(t0), r && r->value("unchanged", false) ? "" : " (it changed something)");
  }
  std::vector<double> idle_ms, young_ms;
  nlohmann::json reply;
  double refresh_ms = 0, mb = 0;
  for (int i = 0; i < 5; ++i) {
    young_ms.push_back(query_ms(root, "store"));
    const auto w0 = qyx::bench::written_bytes();
    idle_ms.push_back(aged_query("store", &reply));
    const auto t0 = Clock::now();
    if (!waits_for_refresh(root)) std::printf("  the refresh did not end\n");
    refresh_ms = ms_since(t0);
    mb = static_cast<double>(qyx::bench::written_bytes() - w0) / 1e6;
  }
  std::printf("  after idle, nothing changed: query p50 %.2f ms (max %.2f; the same query on a young index %.2f ms; "
              "refreshing=%s age_secs=%s); the background refresh %.0f ms, %.2f MB written\n",
              pct(idle_ms, 0.5), pct(idle_ms, 0.99), pct(young_ms, 0.5), reply.value("refreshing", false) ? "true" : "false",
              reply.contains("age_secs") ? reply["age_secs"].dump().c_str() : "-", refresh_ms, mb);

  // An edit in place (no folder's time changes): answered from the index there is, the sweep
  // finds the file and updates it, and the next query sees it.
  std::ofstream(root / edited, std::ios::binary | std::ios::app) << edit_text;
  const auto w0 = qyx::bench::written_bytes();
  const double ms = aged_query(needle, nullptr);
  const auto t0 = Clock::now();
  waits_for_refresh(root);
  const double seen_ms = ms_since(t0);
  auto after = qyx::index::query_index(root.string(), needle, "", 8, 0);
  bool seen = false;
  if (after)
    for (const auto& m : (*after)["results"]) seen = seen || m.value("path", "") == edited;
  std::printf("  after idle, one file edited in place: query %.2f ms; the sweep took it in after %.0f ms (%.2f MB "
              "written), the next query %s it\n",
              ms, seen_ms, static_cast<double>(qyx::bench::written_bytes() - w0) / 1e6, seen ? "finds" : "MISSES");
}

// The first query after a one-file update (an edit in place, then update_project_index): its
// view prepared from nothing, as before, and from the view prepared before the update; the
// whole index and the edited file's layer, min and median of 5 each.
void after_update_figures(const fs::path& root, const std::string& edited) {
  const std::string layer = edited.substr(0, edited.find('/'));
  for (const std::string& l : {std::string(), layer}) {
    std::vector<double> afresh, incremental;
    std::uint64_t tokenised = 0, total_index = 0;
    (void)qyx::index::query_index(root.string(), "store", l, 8, 0);  // the view there is before
    const std::string load = load_text();
    for (int i = 0; i < 10; ++i) {
      std::ofstream(root / edited, std::ios::binary | std::ios::app) << "\ndef zzupdated" << i << "():\n    pass\n";
      if (auto u = qyx::index::update_project_index(root, {edited}); !u) {
        std::printf("  the update failed: %s\n", u.error().c_str());
        return;
      }
      const bool from_nothing = i % 2 == 1;
      if (from_nothing) qyx::index::testing::reset_query_view_cache();
      const std::uint64_t t0_docs = qyx::index::testing::docs_tokenised();
      const auto t0 = Clock::now();
      auto r = qyx::index::query_index(root.string(), "store", l, 8, 0);
      const double ms = ms_since(t0);
      if (!r) std::printf("  query failed: %s\n", r.error().c_str());
      if (r) total_index = (*r).value("total_index", std::uint64_t{0});
      (from_nothing ? afresh : incremental).push_back(ms);
      if (!from_nothing) tokenised = qyx::index::testing::docs_tokenised() - t0_docs;
    }
    std::printf("  first query after a one-file update%s: view prepared from nothing %s -> from the previous "
                "view %s (%llu of %llu docs tokenised; load %s)\n",
                l.empty() ? "" : (" (layer " + l + ")").c_str(), min_median(afresh).c_str(),
                min_median(incremental).c_str(), static_cast<unsigned long long>(tokenised),
                static_cast<unsigned long long>(total_index), load.c_str());
  }
}

// The peak resident memory of this process's own image (VmHWM): the rusage figure keeps the
// parent's peak across fork and exec.
double own_peak_mb() { return static_cast<double>(qyx::bench::status_kb("VmHWM")) / 1024.0; }

// In a fresh process: the first ranked query, its time and the process's peak memory.
// `aged`: the index taken as older than the fresh time (the freshness clock moved), so the
// answer starts the background refresh of an old index.
int cold_query_child(const fs::path& root, bool aged) {
  if (aged) qyx::index::testing::advance_freshness_clock(std::chrono::seconds(40));
  const auto t0 = Clock::now();
  auto r = qyx::index::query_index(root.string(), "store", "", 8, 0);
  const double ms = ms_since(t0);
  if (!r) return 1;
  const double answered_mb = own_peak_mb();
  // An old index answers at once and is refreshed behind: that refresh is the process's too.
  waits_for_refresh(root);
  std::printf("%s\n", nlohmann::json{{"ms", ms},
                                     {"rss_mb", own_peak_mb()},
                                     {"answered_mb", answered_mb},
                                     {"total_index", (*r).value("total_index", 0)},
                                     {"refreshing", (*r).value("refreshing", false)},
                                     {"source", (*r).value("source", "")}}
                          .dump()
                          .c_str());
  return 0;
}

// In a fresh process: one query (the view a running process holds), then eight threads
// querying while a second process rebuilds with --force; their latencies and the peak memory.
int during_rebuild_child(const fs::path& root) {
  (void)qyx::index::query_index(root.string(), "store", "", 8, 0);
  const auto qs = query_set();
  const std::string cli = qyx::testing::aoci_cli_bin();
  std::atomic<bool> done{false};
  double build_ms = 0;
  std::thread builder([&] {
    const auto t0 = Clock::now();
    std::system(("'" + cli + "' build '" + root.string() + "' --force >/dev/null 2>&1").c_str());
    build_ms = ms_since(t0);
    done = true;
  });
  std::vector<std::vector<double>> per(8);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        for (std::size_t i = 0; !done && i < 100000; ++i) {
          const auto q0 = Clock::now();
          if (!qyx::index::query_index(root.string(), qs[(i + t) % qs.size()], "", 8, 0)) ++failures;
          per[t].push_back(ms_since(q0));
        }
      });
  }
  builder.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) all.push_back(0);
  std::printf("%s\n", nlohmann::json{{"queries", all.size()},
                                     {"p50", pct(all, 0.5)},
                                     {"p99", pct(all, 0.99)},
                                     {"max", pct(all, 1.0)},
                                     {"failed", failures.load()},
                                     {"build_ms", build_ms},
                                     {"docs_tokenised", qyx::index::testing::docs_tokenised()},
                                     {"file_cache", qyx::index::cache_stats_json()},
                                     {"rss_mb", own_peak_mb()}}
                          .dump()
                          .c_str());
  return 0;
}

std::optional<nlohmann::json> child_figures(const std::string& mode, const fs::path& root) {
  auto [text, rc] = run_self({mode, root.string()});
  if (rc != 0) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Cold queries, each in a fresh process: of a young index, and of one taken as old (whose
// answer starts the background refresh, which the process's peak includes).
void cold_figures(const fs::path& root, const char* when) {
  for (const char* mode : {"--cold-query", "--cold-query-aged"}) {
    std::vector<double> ms, mb;
    std::string source;
    int refreshing = 0;
    const std::string load = load_text();
    for (int i = 0; i < 5; ++i)
      if (auto c = child_figures(mode, root)) {
        ms.push_back((*c)["ms"].get<double>());
        mb.push_back((*c)["rss_mb"].get<double>());
        source = (*c)["source"].get<std::string>();
        refreshing += (*c)["refreshing"].get<bool>() ? 1 : 0;
      }
    std::printf("  cold query%s%s, a fresh process each (5): %s; peak RSS %s, its refresh included (source %s, %d of "
                "5 refreshing; load %s)\n",
                std::strcmp(mode, "--cold-query") == 0 ? "" : " of an old index", when, min_median(ms).c_str(),
                min_median(mb, "MB").c_str(), source.c_str(), refreshing, load.c_str());
  }
}

// `rg -c` of a query word over the tree, min and median of 5.
void rg_figures(const fs::path& root) {
  const std::string load = load_text();
  std::vector<double> rg;
  for (int i = 0; i < 5; ++i) {
    const auto r0 = Clock::now();
    std::system(("rg -c -i -e " + std::string(i % 2 ? "store" : "render") + " '" + root.string() + "' >/dev/null 2>&1").c_str());
    rg.push_back(ms_since(r0));
  }
  std::printf("  rg -c of a query word, 5 runs: %s (load %s)\n", min_median(rg).c_str(), load.c_str());
}

// The index's files and their bytes, in all and the layer shards' folder's by kind.
void index_size_figures(const fs::path& root) {
  std::uint64_t all = 0;
  std::map<std::string, std::uint64_t> shards;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root / ".qyx", ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::uint64_t n = e.file_size(ec);
    all += n;
    if (e.path().parent_path().filename() == "aoci.shards") shards[e.path().extension().string()] += n;
  }
  std::printf("  index %.1f MB; aoci.shards:", static_cast<double>(all) / 1e6);
  for (const auto& [ext, n] : shards) std::printf(" %s %.1f MB", ext.c_str(), static_cast<double>(n) / 1e6);
  std::printf("\n");
}

// The builds (the first, then 5 forced: min and median), the cold queries, with rg beside.
void cold_only_figures(const std::string& name, const fs::path& root) {
  std::printf("== %s (cold)\n", name.c_str());
  auto t0 = Clock::now();
  auto built = qyx::index::build_index(root, {});
  std::printf("  build %.0f ms, %s files (load %s)\n", ms_since(t0), built ? (*built)["files"].dump().c_str() : "failed",
              load_text().c_str());
  std::vector<double> forced;
  const std::string load = load_text();
  for (int i = 0; i < 5; ++i) {
    t0 = Clock::now();
    if (qyx::index::build_index(root, {.force = true})) forced.push_back(ms_since(t0));
  }
  std::printf("  build --force, 5 runs: %s (load %s)\n", min_median(forced).c_str(), load.c_str());
  index_size_figures(root);
  cold_figures(root, "");
  rg_figures(root);
}

void figures(const std::string& name, const fs::path& root, bool idle, const std::string& symbol,
             const std::string& edited) {
  std::printf("== %s\n", name.c_str());
  auto t0 = Clock::now();
  auto built = qyx::index::build_index(root, {});
  std::printf("  build %.0f ms, %s files\n", ms_since(t0), built ? (*built)["files"].dump().c_str() : "failed");
  index_size_figures(root);
  cold_figures(root, "");
  qyx::index::testing::reset_query_view_cache();
  std::printf("  cold (prepare) in this process %.1f ms\n", query_ms(root, "store"));
  const auto qs = query_set();
  {
    const std::string load = load_text();
    std::vector<double> warm;
    for (int round = 0; round < 3; ++round)
      for (const auto& q : qs) warm.push_back(query_ms(root, q));
    std::printf("  warm, 150 queries p50 %.2f ms  p99 %.2f ms (load %s)\n", pct(warm, 0.5), pct(warm, 0.99),
                load.c_str());
  }
  rg_figures(root);
  after_update_figures(root, edited);
  cold_figures(root, " after those updates (shards laid over the index files)");
  symbol_figures(root, symbol);
  after_idle_figures(root, edited, "\ndef zzfreshneedle():\n    pass\n", "zzfreshneedle");

  {
    std::vector<double> p99, p50, mb;
    std::size_t queries = 0;
    int failed = 0;
    const std::string load = load_text();
    for (int i = 0; i < 3; ++i)
      if (auto c = child_figures("--during-rebuild", root)) {
        p99.push_back((*c)["p99"].get<double>());
        p50.push_back((*c)["p50"].get<double>());
        mb.push_back((*c)["rss_mb"].get<double>());
        queries += (*c)["queries"].get<std::size_t>();
        failed += (*c)["failed"].get<int>();
      }
    std::printf("  8 threads during a rebuild by another process, a fresh process each (3): p99 %s; p50 %s; peak "
                "RSS %s; %zu queries, %d failed (load %s)\n",
                min_median(p99).c_str(), min_median(p50).c_str(), min_median(mb, "MB").c_str(), queries, failed,
                load.c_str());
  }

  if (idle) {
    waits_for_refresh(root);
    std::this_thread::sleep_for(std::chrono::seconds(32));
    const auto w0 = qyx::bench::written_bytes();
    const double ms = query_ms(root, "store");
    waits_for_refresh(root);
    std::printf("  after a real 32 s idle %.2f ms; with its background refresh %.1f MB written\n", ms,
                static_cast<double>(qyx::bench::written_bytes() - w0) / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::setenv("QYX_INDEX_MAX_FILES", "100000", 1);
  if (argc == 3 && std::strcmp(argv[1], "--cold-query") == 0) return cold_query_child(argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "--cold-query-aged") == 0) return cold_query_child(argv[2], true);
  if (argc == 3 && std::strcmp(argv[1], "--during-rebuild") == 0) return during_rebuild_child(argv[2]);
  std::vector<std::string> what(argv + 1, argv + argc);
  const bool idle = std::find(what.begin(), what.end(), "idle") != what.end();
  const bool cold = std::find(what.begin(), what.end(), "cold") != what.end();
  std::erase(what, "idle");
  std::erase(what, "cold");
  if (what.empty()) what = {"10000", "python"};
  const fs::path scratch = qyx::bench::scratch_dir("index_query");
  for (const auto& w : what) {
    if (w == "python") {
      if (auto clone = qyx::bench::clone_python_stdlib(scratch))
        figures("python3.11 standard library, cloned", *clone, idle, "urlopen", "json/decoder.py");
      else
        std::printf("python3.11: the clone failed\n");
    } else {
      const int n = std::atoi(w.c_str());
      if (n > 0 && cold)
        cold_only_figures("generated " + w + " files", generate(scratch / ("gen" + w), n));
      else if (n > 0)
        figures("generated " + w + " files", generate(scratch / ("gen" + w), n), idle, "make_index4999",
                "top19/d0/p19.py");
    }
  }
  std::printf("peak RSS %.0f MB\n", qyx::bench::max_rss_mb());
  return 0;
}
