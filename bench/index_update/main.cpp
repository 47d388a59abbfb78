// Figures of the client's index maintenance on generated Python projects: the incremental
// update (one file, no-op, a new file that relinks the whole graph) and the bytes it writes,
// what a save by rename, a marked edit and a build after an edit cost the next query or build,
// the symbol query on a large index, the watcher's work for a git checkout, its inotify
// watches, and the full builds an idle project queried once a minute gets in an hour.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "bridge/index_service.hpp"
#include "bridge/index_threads.hpp"
#include "common/core/fs.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_freshness.hpp"
#include "index-core/index_store.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/symbol_lookup.hpp"
#include "index-core/update_index.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace bridge = qyx::client::bridge;

std::string module_text(int i, int version) {
  std::string t = "\"\"\"Module " + std::to_string(i) + ".\"\"\"\n";
  if (i > 0) t += "import pkg" + std::to_string((i - 1) / 100) + ".m" + std::to_string(i - 1) + "\n";
  for (int f = 0; f < 3; ++f)
    t += "\ndef func_" + std::to_string(i) + "_" + std::to_string(f) + "(x):\n    return x + " + std::to_string(version) + "\n";
  t += "\nclass Thing" + std::to_string(i) + ":\n    pass\n";
  return t;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Module i: pkg<i/100>/m<i>.py, below top<i % top_folders>/ when the tree has that many
// top-level folders (0: the packages stand at the top).
int top_folders = 0;
std::string module_path(int i) {
  const std::string rel = "pkg" + std::to_string(i / 100) + "/m" + std::to_string(i) + ".py";
  return top_folders > 0 ? "top" + std::to_string(i % top_folders) + "/" + rel : rel;
}

fs::path generate(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) write(root / module_path(i), module_text(i, 0));
  return root;
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Timed {
  double ms;
  double mb_written;
  std::string phases;
};

Timed timed_update(const fs::path& root, const std::vector<std::string>& paths) {
  const auto w0 = qyx::bench::written_bytes();
  const auto t0 = Clock::now();
  auto r = qyx::index::update_project_index(root, paths);
  const double ms = ms_since(t0);
  if (!r) std::fprintf(stderr, "update failed: %s\n", r.error().c_str());
  return {ms, static_cast<double>(qyx::bench::written_bytes() - w0) / 1e6, r ? qyx::index::last_update_phases().dump() : ""};
}

double index_mb(const fs::path& root) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / ".qyx", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) bytes += it->file_size(ec);
  return static_cast<double>(bytes) / 1e6;
}

// The index's bytes by file: the whole-index files, each shard folder's shards and manifest.
std::string index_breakdown(const fs::path& root) {
  const fs::path dot = root / ".qyx";
  std::error_code ec;
  auto mb = [&](const fs::path& p) { return static_cast<double>(fs::file_size(p, ec)) / 1e6; };
  // The files of a folder with the extension `ext` (other than the manifest): MB and count.
  auto folder_mb = [&](const fs::path& dir, std::string_view ext) {
    std::uintmax_t bytes = 0;
    std::size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && it->path().filename() != "manifest.json" && it->path().extension() == ext)
        bytes += it->file_size(ec), ++n;
    return std::pair{static_cast<double>(bytes) / 1e6, n};
  };
  const auto [layer_mb, layers] = folder_mb(dot / "aoci.shards", ".json");
  const auto [symbol_mb, symbol_files] = folder_mb(dot / "aoci.shards", ".sym");
  const auto [link_mb, link_files] = folder_mb(dot / "aoci.shards", ".links");
  const auto [chunk_mb, chunk_layers] = folder_mb(dot / "chunks.shards", ".json");
  char line[512];
  std::snprintf(line, sizeof line,
                "aoci.json %.1f MB, chunks.json %.1f MB, aoci.query.json %.1f MB, %zu layer shards %.1f MB + %zu symbol "
                "files %.1f MB + %zu link files %.1f MB + manifest %.2f MB, %zu chunk shards %.1f MB + manifest %.2f MB",
                mb(dot / "aoci.json"), mb(dot / "chunks.json"), mb(dot / "aoci.query.json"), layers, layer_mb,
                symbol_files, symbol_mb, link_files, link_mb, mb(dot / "aoci.shards" / "manifest.json"), chunk_layers,
                chunk_mb, mb(dot / "chunks.shards" / "manifest.json"));
  return line;
}

double shell_ms(const std::string& cmd) {
  const auto t0 = Clock::now();
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc == 0 ? ms_since(t0) : -1;
}

// universal-ctags on the same tree: tagging it all into <root>.tags (nothing when ctags is not
// installed or failed), then re-tagging one changed file into that tag file.
std::optional<std::string> ctags_all(const fs::path& root) {
  const std::string tags = (root.parent_path() / (root.filename().string() + ".tags")).string();
  const double full = shell_ms("ctags -R --exclude=.qyx -f '" + tags + "' '" + root.string() + "'");
  if (full < 0) {
    std::printf("  ctags: not run (universal-ctags missing or failed)\n");
    return std::nullopt;
  }
  std::printf("  ctags -R %.0f ms\n", full);
  return tags;
}
double ctags_one(const fs::path& root, const std::string& tags, const std::string& one) {
  return shell_ms("cd '" + root.string() + "' && ctags -a -f '" + tags + "' '" + one + "'");
}

// ctags and readtags on the same tree: tagging it all, re-tagging the one changed file into the
// tag file, and readtags looking a name up.
void ctags_figures(const fs::path& root, const std::string& one) {
  const auto tags = ctags_all(root);
  if (!tags) return;
  const double one_file = ctags_one(root, *tags, one);
  std::vector<double> lookups;
  for (int i = 0; i < 9; ++i) lookups.push_back(shell_ms("readtags -t '" + *tags + "' -p Thing1"));
  std::sort(lookups.begin(), lookups.end());
  std::printf("  ctags -a of the one file %.1f ms | readtags -p p50 %.1f ms (a process each)\n", one_file,
              lookups[lookups.size() / 2]);
}

// What a reader in another process pays once after an update: the current full index, query
// cache and chunk store made from the files with the newer shards laid over them (this
// process's cache emptied first), beside loading the files alone.
void reader_figures(const fs::path& root) {
  auto timed = [&](auto load) {
    qyx::index::testing::reset_json_file_cache();
    const auto t0 = Clock::now();
    load(root);
    return ms_since(t0);
  };
  std::printf("  a fresh reader after the update: aoci %.0f ms (the file alone %.0f ms), query cache %.0f ms (%.0f ms), "
              "chunks %.0f ms (%.0f ms)\n",
              timed(qyx::index::load_aoci_json), timed(qyx::index::load_aoci_json_file),
              timed(qyx::index::load_query_cache_json), timed(qyx::index::load_query_cache_json_file),
              timed(qyx::index::load_chunks_json), timed(qyx::index::load_chunks_json_file));
}

// The passes the hooks report, for the watcher figures.
struct PassLog {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t updates = 0, builds = 0, watches = 0;
  Clock::time_point last = Clock::now();
  bool ready = false;
};

void project_figures(const fs::path& base, int files, int repeats = 0) {
  const fs::path root = generate(base / ("p" + std::to_string(files)), files);
  auto t0 = Clock::now();
  if (auto r = qyx::index::build_index(root); !r) std::fprintf(stderr, "build failed: %s\n", r.error().c_str());
  const double build_ms = ms_since(t0);

  const std::string one = module_path(1);
  write(root / one, module_text(1, 1));
  const Timed changed = timed_update(root, {one});
  const Timed noop = timed_update(root, {one});
  const std::string added = fs::path(module_path(0)).parent_path().string() + "/new_module.py";
  write(root / added, "import pkg0.m0\n\ndef fresh():\n    pass\n");
  const Timed fresh = timed_update(root, {added});
  std::printf("files=%d%s  full build %.0f ms | one-file update %.0f ms, %.1f MB written | no-op %.1f ms, %.2f MB | "
              "new file (whole graph) %.0f ms, %.1f MB\n",
              files, top_folders > 0 ? (" in " + std::to_string(top_folders) + " top-level folders").c_str() : "",
              build_ms, changed.ms, changed.mb_written, noop.ms, noop.mb_written, fresh.ms, fresh.mb_written);
  std::printf("  one-file update split: %s\n  new file split: %s\n", changed.phases.c_str(), fresh.phases.c_str());
  std::printf("  index on disk %.1f MB; one-file update wrote %.2f %% of it\n  %s\n", index_mb(root),
              100.0 * changed.mb_written / std::max(index_mb(root), 1e-9), index_breakdown(root).c_str());
  ctags_figures(root, one);
  reader_figures(root);
  // Further one-file updates, each of a different file, for steady figures and for a profile.
  for (int r = 0; r < repeats; ++r) {
    const int i = 2 + r % (files - 2);
    const std::string path = module_path(i);
    write(root / path, module_text(i, r + 3));
    const Timed t = timed_update(root, {path});
    std::printf("  one-file update %d: %.0f ms, %.1f MB, %s\n", r + 1, t.ms, t.mb_written, t.phases.c_str());
  }

  if (files == 50000) {
    // A warm query (the documents are cached after the first).
    bridge::query_local_symbols(root.string(), "func_49999", 100);
    const int n = 20;
    std::size_t found = 0;
    std::vector<double> each;
    for (int i = 0; i < n; ++i) {
      const auto q0 = Clock::now();
      found += bridge::query_local_symbols(root.string(), "thing4999", 100)["symbols"].size();
      each.push_back(ms_since(q0));
    }
    std::sort(each.begin(), each.end());
    std::printf("symbol query on %d files: p50 %.2f ms, worst %.2f ms (%zu symbols found per query)\n", files,
                each[each.size() / 2], each.back(), found / n);
    // The library's lookup alone, and where its time goes.
    qyx::index::SymbolLookupTimes times;
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) qyx::index::lookup_symbols_detail(root.string(), "thing4999", 100, &times);
    std::printf("lookup_symbols_detail on %d files: %.2f ms each: document %.3f ms, names %.3f ms, stats %.3f ms\n",
                files, ms_since(t0) / n, times.choose_ns / 1e6 / n, times.match_ns / 1e6 / n, times.stat_ns / 1e6 / n);
  }
}

// A copy of python3's standard library: the build, then one edited file at a time (one in the
// top-level folder, the largest layer, and some in packages), each update beside ctags -a of
// that file into the tag file of the tree, in the same run; then an update of nothing changed.
void stdlib_figures(const fs::path& base) {
  const fs::path root = base / "stdlib";
  if (std::system(("cp -r /usr/lib/python3.11 '" + root.string() + "'").c_str()) != 0) {
    std::printf("stdlib: not run (no /usr/lib/python3.11)\n");
    return;
  }
  auto t0 = Clock::now();
  if (auto r = qyx::index::build_index(root); !r) std::fprintf(stderr, "build failed: %s\n", r.error().c_str());
  std::printf("stdlib copy: full build %.0f ms; index on disk %.1f MB\n  %s\n", ms_since(t0), index_mb(root),
              index_breakdown(root).c_str());
  const auto tags = ctags_all(root);
  int k = 0;
  for (const std::string one : {"textwrap.py", "email/utils.py", "asyncio/tasks.py", "json/decoder.py", "typing.py",
                                "textwrap.py"}) {
    if (!fs::is_regular_file(root / one)) continue;
    std::ofstream(root / one, std::ios::binary | std::ios::app) << "\n\ndef bench_edit_" << ++k << "():\n    return " << k << "\n";
    const Timed t = timed_update(root, {one});
    const double peer = tags ? ctags_one(root, *tags, one) : -1;
    std::printf("  one-file update of %s: %.0f ms, %.3f MB written (%.2f %% of the index) | ctags -a %.1f ms\n    %s\n",
                one.c_str(), t.ms, t.mb_written, 100.0 * t.mb_written / std::max(index_mb(root), 1e-9), peer,
                t.phases.c_str());
  }
  const Timed noop = timed_update(root, {"textwrap.py"});
  std::printf("  no-op update %.1f ms, %.3f MB\n", noop.ms, noop.mb_written);
  reader_figures(root);
}

// Freshness on a built tree, each beside ctags -a of the same file in the same run: a file saved
// by rename (a temporary renamed over it) taken in by the next query of an old index (its folder
// listed again); a new file marked by the client, found by the next query; a build after an
// appended function; and the lookups with nothing changed (warm, and after idle).
void freshness_figures(const fs::path& root, const std::string& label, const std::string& edited,
                       const std::string& symbol_of_edit) {
  namespace index = qyx::index;
  const auto tags = ctags_all(root);
  const double total = index_mb(root);
  const std::string rs = root.string();
  auto query_ms = [&](const std::string& q, bool* found = nullptr) {
    const auto t0 = Clock::now();
    auto r = index::query_index(rs, q, "", 5, 0);
    const double ms = ms_since(t0);
    if (found) *found = r && (*r)["results"].size() > 0 && (*r)["results"][0]["path"].is_string();
    return ms;
  };
  // Warm: the same query again; after idle: the index 45 s old, nothing changed.
  query_ms(symbol_of_edit);
  std::vector<double> warm;
  for (int i = 0; i < 9; ++i) warm.push_back(query_ms(symbol_of_edit));
  std::sort(warm.begin(), warm.end());
  index::testing::advance_freshness_clock(std::chrono::seconds(45));
  const double idle = query_ms(symbol_of_edit);
  index::testing::advance_freshness_clock(std::chrono::seconds(-45));
  index::testing::wait_index_refresh_idle(root, std::chrono::seconds(60));
  std::printf("%s: %.1f MB index | warm query p50 %.2f ms | query after idle, nothing changed %.1f ms\n", label.c_str(),
              total, warm[warm.size() / 2], idle);

  // Saved by rename: the text with a new function written to a temporary beside it, renamed over.
  const fs::path file = root / edited;
  std::string text = *qyx::core::read_file(file) + "\n\ndef renamed_save_fn():\n    return 1\n";
  const fs::path temp = file.parent_path() / ("." + file.filename().string() + ".swp");
  write(temp, text);
  fs::rename(temp, file);
  // The folder check the query runs first, alone (its listing and update), then the query.
  auto w0 = qyx::bench::written_bytes();
  auto t_in = Clock::now();
  const auto caught = index::take_in_changed_folders(root);
  const double taken_ms = ms_since(t_in);
  const double renamed_mb = static_cast<double>(qyx::bench::written_bytes() - w0) / 1e6;
  const double peer = tags ? ctags_one(root, *tags, edited) : -1;
  bool found = false;
  const double renamed = query_ms("renamed_save_fn", &found);
  std::printf("  save by rename of %s: folder listed again and taken in %.0f ms (%s), %.3f MB written (%.2f %% of the "
              "index) | ctags -a %.1f ms (%.1fx); the query then %.0f ms, found %s\n",
              edited.c_str(), taken_ms, caught == index::FolderCatchUp::taken_in ? "taken in" : "NOT taken in",
              renamed_mb, 100.0 * renamed_mb / std::max(total, 1e-9), peer, peer > 0 ? taken_ms / peer : 0.0, renamed,
              found ? "yes" : "NO");
  // The same through the query alone: a second save by rename, the index 45 s old.
  text += "\n\ndef renamed_again_fn():\n    return 1\n";
  write(temp, text);
  fs::rename(temp, file);
  index::testing::advance_freshness_clock(std::chrono::seconds(45));
  w0 = qyx::bench::written_bytes();
  const double through_query = query_ms("renamed_again_fn", &found);
  const double through_mb = static_cast<double>(qyx::bench::written_bytes() - w0) / 1e6;
  index::testing::advance_freshness_clock(std::chrono::seconds(-45));
  index::testing::wait_index_refresh_idle(root, std::chrono::seconds(60));
  std::printf("  a second save by rename, the next query of the old index: %.0f ms with its take-in, %.3f MB written, "
              "found %s\n",
              through_query, through_mb, found ? "yes" : "NO");

  // A new file the client marks, then the query for its function.
  const std::string added = fs::path(edited).parent_path().string() + "/new_mod_bench.py";
  write(root / added, "def new_mod_fn():\n    return 2\n");
  write(root / ".qyx" / "index.dirty.json", "[{\"path\":\"" + added + "\",\"ts\":\"2026-01-01T00:00:00Z\"}]");
  w0 = qyx::bench::written_bytes();
  const double marked = query_ms("new_mod_fn", &found);
  const double marked_mb = static_cast<double>(qyx::bench::written_bytes() - w0) / 1e6;
  const double peer_new = tags ? ctags_one(root, *tags, added) : -1;
  std::printf("  marked new file, next query: %.0f ms, %.3f MB written (%.2f %%), found %s | ctags -a %.1f ms (%.0fx)\n",
              marked, marked_mb, 100.0 * marked_mb / std::max(total, 1e-9), found ? "yes" : "NO", peer_new,
              peer_new > 0 ? marked / peer_new : 0.0);

  // One appended function, then a build (the model's aoci_build, the page's button).
  std::ofstream(file, std::ios::binary | std::ios::app) << "\n\ndef built_after_edit_fn():\n    return 3\n";
  w0 = qyx::bench::written_bytes();
  const auto t0 = Clock::now();
  auto b = index::build_index(root);
  const double built = ms_since(t0);
  const double built_mb = static_cast<double>(qyx::bench::written_bytes() - w0) / 1e6;
  const double peer_built = tags ? ctags_one(root, *tags, edited) : -1;
  std::printf("  build after one appended function: %.0f ms, %.3f MB written (%.2f %%), mode %s, reply files %s | "
              "ctags -a %.1f ms (%.0fx)\n",
              built, built_mb, 100.0 * built_mb / std::max(total, 1e-9),
              b ? (*b)["builder"]["mode"].dump().c_str() : b.error().c_str(), b ? (*b)["files"].dump().c_str() : "-",
              peer_built, peer_built > 0 ? built / peer_built : 0.0);
  w0 = qyx::bench::written_bytes();
  auto again = index::build_index(root);
  std::printf("  build with nothing changed: %.3f MB written, mode %s\n",
              static_cast<double>(qyx::bench::written_bytes() - w0) / 1e6,
              again ? (*again)["builder"]["mode"].dump().c_str() : again.error().c_str());
}

void rename_figures(const fs::path& base, int files) {
  const fs::path stdlib = base / "stdlib-fresh";
  if (std::system(("cp -r /usr/lib/python3.11 '" + stdlib.string() + "'").c_str()) == 0) {
    auto t0 = Clock::now();
    if (auto r = qyx::index::build_index(stdlib); !r) std::fprintf(stderr, "build failed: %s\n", r.error().c_str());
    std::printf("stdlib copy: full build %.0f ms\n", ms_since(t0));
    freshness_figures(stdlib, "stdlib", "json/decoder.py", "JSONDecoder");
  }
  const fs::path root = generate(base / ("fresh" + std::to_string(files)), files);
  auto t0 = Clock::now();
  if (auto r = qyx::index::build_index(root); !r) std::fprintf(stderr, "build failed: %s\n", r.error().c_str());
  std::printf("%d files: full build %.0f ms\n", files, ms_since(t0));
  freshness_figures(root, std::to_string(files) + " files", module_path(files / 2), "thing" + std::to_string(files / 2));
}

void checkout_figures(const fs::path& base) {
  const fs::path root = generate(base / "git5k", 5000);
  auto sh = [&](const std::string& cmd) {
    const std::string full = "cd '" + root.string() + "' && " + cmd + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  };
  sh("git init -q -b main && git -c user.email=b@x -c user.name=b add -A && git -c user.email=b@x -c user.name=b commit -qm one");
  sh("git checkout -q -b other");
  for (int i = 0; i < 5000; ++i)
    write(root / ("pkg" + std::to_string(i / 100)) / ("m" + std::to_string(i) + ".py"), module_text(i, 2));
  sh("git -c user.email=b@x -c user.name=b commit -qam two && git checkout -q main");
  qyx::index::build_index(root);

  auto log = std::make_shared<PassLog>();
  bridge::index_testing::Hooks hooks;
  hooks.pass_ended = [log](const bridge::index_testing::Pass& p) {
    std::lock_guard lock(log->mu);
    (p.build ? log->builds : log->updates) += 1;
    log->last = Clock::now();
    log->cv.notify_all();
  };
  hooks.watcher_ready = [log](const std::string&, std::size_t watches) {
    std::lock_guard lock(log->mu);
    log->watches = watches;
    log->ready = true;
    log->cv.notify_all();
  };
  bridge::index_testing::set_hooks(hooks);
  bridge::ensure_project_watcher(root.string());
  {
    std::unique_lock lock(log->mu);
    log->cv.wait_for(lock, std::chrono::seconds(30), [&] { return log->ready; });
  }
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  sh("git checkout -q other");
  // A first pass ended, then quiet for 3 s after the last one: the burst has been taken in.
  {
    std::unique_lock lock(log->mu);
    log->cv.wait_for(lock, std::chrono::seconds(120), [&] { return log->updates + log->builds > 0; });
    while (Clock::now() - log->last < std::chrono::seconds(3)) log->cv.wait_for(lock, std::chrono::milliseconds(200));
  }
  std::printf("git checkout of 5000 changed files: %zu updates, %zu full builds, %.2f s CPU, %.1f s until quiet; "
              "inotify watches %zu\n",
              log->updates, log->builds, cpu_seconds() - cpu0, ms_since(t0) / 1000 - 3, log->watches);
  bridge::index_testing::set_hooks({});
}

void idle_hour_figures(const fs::path& base) {
  const fs::path root = generate(base / "idle", 5000);
  qyx::index::build_index(root);
  // Simulated time: a query each minute; a pass's manifest gets the simulated time it ran at.
  auto now = std::make_shared<std::atomic<long long>>(0);
  auto builds = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  const long long start = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - 7200;
  bridge::index_testing::Hooks hooks;
  hooks.clock = [now, start] { return std::chrono::system_clock::from_time_t(start + now->load()); };
  hooks.pass_ended = [builds, done](const bridge::index_testing::Pass& p) {
    if (!p.from_watcher) {
      if (p.build) ++*builds;
      ++*done;
    }
  };
  bridge::index_testing::set_hooks(hooks);
  auto stamp = [&](long long secs) {
    const timespec times[2] = {{static_cast<time_t>(start + secs), 0}, {static_cast<time_t>(start + secs), 0}};
    ::utimensat(AT_FDCWD, qyx::index::index_shards_manifest_path(root).c_str(), times, 0);
  };
  stamp(0);
  for (long long minute = 1; minute <= 60; ++minute) {
    now->store(minute * 60);
    const int before = done->load();
    const auto answer = bridge::query_local_symbols(root.string(), "thing1", 5);
    if (answer.value("ok", false) == false) {
      while (done->load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stamp(minute * 60);
    }
  }
  std::printf("idle 5000-file project queried once a minute for an hour (120 s window): %d full builds\n", builds->load());
  bridge::index_testing::set_hooks({});
}

// The child of a cold pair: one update of the file in a fresh process, its own time and split.
int cold_update_child(const fs::path& root, const std::string& path) {
  const auto t0 = Clock::now();
  auto r = qyx::index::update_project_index(root, {path});
  const double ms = ms_since(t0);
  std::printf("%.2f %s %s\n", ms, r ? "ok" : r.error().c_str(), r ? qyx::index::last_update_phases().dump().c_str() : "");
  std::fflush(stdout);
  std::_Exit(r ? 0 : 1);
}

// The first update of a process: five pairs, each a fresh process after a file was changed (a
// different one each time): this program updating the index for it, and ctags -a of the same
// file into the tree's tag file; min and median of each, peak RSS, the machine's load. `kind`:
// "edit" (a module edited in place), "add" (a new module beside one, importing it) or "package"
// (a new __init__.py, which the imports of its folder's modules may come to name: every import
// is resolved again). Run by a fresh exec of this program that loads nothing itself, so that
// each child's peak is its own (see run_child).
int cold_update_pairs(const fs::path& root, int files, const std::string& tags, const std::string& kind) {
  std::vector<qyx::bench::ChildRun> ours, theirs;
  std::vector<double> in_call;
  const std::string load = qyx::bench::load_average();
  std::printf(" %s:\n", kind.c_str());
  for (int i = 0; i < 5; ++i) {
    const int m = 1 + i * (files / 5);
    std::string one = module_path(m);
    if (kind == "edit") {
      write(root / one, module_text(m, 100 + i));
    } else {
      one = one.substr(0, one.rfind('/') + 1) + (kind == "add" ? "fresh" + std::to_string(m) + ".py" : "__init__.py");
      std::string dotted = module_path(m).substr(0, module_path(m).size() - 3);
      std::replace(dotted.begin(), dotted.end(), '/', '.');
      write(root / one, "import " + dotted + "\n\ndef fresh(x):\n    return x\n");
    }
    auto r = qyx::bench::run_child({"/proc/self/exe", "cold-child", root.string(), one});
    std::printf("  update of %s (ms, result, split): %s", one.c_str(), r.out.c_str());
    in_call.push_back(std::atof(r.out.c_str()));
    ours.push_back(std::move(r));
    if (!tags.empty()) theirs.push_back(qyx::bench::run_child({"ctags", "-a", "-f", tags, one}, root));
  }
  std::sort(in_call.begin(), in_call.end());
  std::printf("  ours (a process each): %s; the update itself min %.1f ms, median %.1f ms\n",
              qyx::bench::child_runs_summary(ours).c_str(), in_call.front(), in_call[in_call.size() / 2]);
  std::printf("  ctags -a (a process each): %s\n", !tags.empty() ? qyx::bench::child_runs_summary(theirs).c_str() : "not run");
  std::printf("  load before %s, after %s\n", load.c_str(), qyx::bench::load_average().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

void cold_update_figures(const fs::path& base, int files) {
  const fs::path root = generate(base / ("cold" + std::to_string(files)), files);
  auto t0 = Clock::now();
  if (auto r = qyx::index::build_index(root); !r) {
    std::fprintf(stderr, "build failed: %s\n", r.error().c_str());
    return;
  }
  std::printf("== cold one-file update, %d files: build %.0f ms; index on disk %.1f MB\n  %s\n", files, ms_since(t0),
              index_mb(root), index_breakdown(root).c_str());
  const auto tags = ctags_all(root);
  qyx::index::testing::reset_json_file_cache();
  for (const char* kind : {"edit", "add", "package"}) {
    const auto pairs = qyx::bench::run_child(
        {"/proc/self/exe", "cold-pairs", root.string(), std::to_string(files), tags ? *tags : std::string(), kind});
    std::printf("%s", pairs.out.c_str());
  }
}

}  // namespace

// With an argument, only that part: "updates", "files=N" (one tree of N files; a second argument
// K adds K more one-file updates, a third T puts the packages into T top-level folders),
// "stdlib" (a copy of python3's standard library), "rename" (the freshness figures on the
// standard library and a tree of N files, a second argument N, 50000 by default), "checkout" or
// "idle", "cold" (the first one-file update of a fresh process on a tree of N files, a second
// argument N, 50000 by default, beside ctags -a: a file edited, a new file, a new package).
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The walker's default cap is 5,000 files: the larger trees would be indexed only in part.
  ::setenv("QYX_INDEX_MAX_FILES", "100000", 0);
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "cold-child" && argc == 4) return cold_update_child(argv[2], argv[3]);
  if (only == "cold-pairs" && argc == 6) return cold_update_pairs(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
  const fs::path base = qyx::bench::scratch_dir("index-update");
  if (only.empty() || only == "updates")
    for (int files : {5000, 20000, 50000}) project_figures(base, files);
  if (only.starts_with("files=")) {
    top_folders = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
    project_figures(base, std::atoi(only.c_str() + 6), argc > 2 ? std::atoi(argv[2]) : 0);
  }
  if (only.empty() || only == "stdlib") stdlib_figures(base);
  if (only.empty() || only == "rename") rename_figures(base, only == "rename" && argc > 2 ? std::atoi(argv[2]) : 50000);
  if (only.empty() || only == "checkout") checkout_figures(base);
  if (only.empty() || only == "idle") idle_hour_figures(base);
  if (only == "cold") cold_update_figures(base, argc > 2 ? std::atoi(argv[2]) : 50000);
  // The watcher threads run for the life of the process: end it without tearing down the state
  // they still use, after the scratch folder is gone.
  std::error_code ec;
  fs::remove_all(base, ec);
  std::fflush(stdout);
  std::_Exit(0);
}
