// Figures of the code index's full build: a generated tree of 50,000 files in 20 top-level
// folders against `ctags -R` of universal-ctags on the same tree (page cache cold and warm),
// and the Python standard library as a cloned git repository and the Go tree when installed:
// cold, warm (every entry reused) and one-file-changed builds with the builder's phases, the
// bytes written and the peak memory.
//   index_build [generated|real|ours]   (generated and real when not given)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/bench_support.hpp"
#include "index-core/index_build.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Drops the tree's file pages from the page cache (no privileges needed; only clean pages go,
// so everything is written back first).
void evict(const fs::path& root) {
  ::sync();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Runs argv, answers its wall time in ms (negative when it could not run or failed).
double run_timed(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = ms_since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

std::string source_text(int i, int kind) {
  const std::string n = std::to_string(i), next = std::to_string(i + 1);
  switch (kind) {
    case 0:
      return "\"\"\"Part " + n + " of the bench tree.\"\"\"\nimport json\nfrom .p" + next + " import helper\n\n"
             "class Store" + n + ":\n    def load(self, key):\n        return json.loads(key)\n\n"
             "    def save(self, key, value):\n        return helper(key, value)\n\n"
             "def make_" + n + "(x):\n    return Store" + n + "()\n";
    case 1:
      return "// Part " + n + " of the bench tree.\nimport { helper } from './p" + next + "';\n\n"
             "export interface Shape" + n + " { width: number; height: number }\n\n"
             "export class View" + n + " {\n  render(s: Shape" + n + "): string { return helper(s); }\n}\n\n"
             "export function make" + n + "(): View" + n + " { return new View" + n + "(); }\n";
    case 2:
      return "//! Part " + n + " of the bench tree.\nuse crate::p" + next + "::helper;\n\n"
             "pub struct Cell" + n + " { value: u64 }\n\nimpl Cell" + n + " {\n    pub fn get(&self) -> u64 { helper(self.value) }\n}\n\n"
             "pub fn make_" + n + "() -> Cell" + n + " { Cell" + n + " { value: 1 } }\n";
    default:
      return "// Part " + n + " of the bench tree.\npackage bench\n\nimport \"strings\"\n\n"
             "type Node" + n + " struct { Name string }\n\nfunc (n *Node" + n + ") Upper() string { return strings.ToUpper(n.Name) }\n\n"
             "func Make" + n + "() *Node" + n + " { return &Node" + n + "{} }\n";
  }
}

fs::path generate(const fs::path& root, int files) {
  static const char* kExt[] = {"py", "ts", "rs", "go"};
  for (int i = 0; i < files; ++i) {
    const int kind = i % 4;
    const fs::path dir = root / ("top" + std::to_string(i % 20)) / ("d" + std::to_string(i / 20 / 50));
    fs::create_directories(dir);
    std::ofstream(dir / ("p" + std::to_string(i) + "." + kExt[kind]), std::ios::binary) << source_text(i, kind);
  }
  return root;
}

struct Run {
  double ms = 0;
  double mb_written = 0;
  json result;
};

Run timed_build(const fs::path& root, bool force) {
  Run run;
  const auto w0 = qyx::bench::written_bytes();
  const auto t0 = Clock::now();
  auto r = qyx::index::build_index(root, {.force = force});
  run.ms = ms_since(t0);
  run.mb_written = static_cast<double>(qyx::bench::written_bytes() - w0) / 1e6;
  if (!r) std::fprintf(stderr, "build failed: %s\n", r.error().c_str());
  run.result = r ? *r : json();
  return run;
}

void print_run(const char* label, const Run& run) {
  const json& b = run.result.value("builder", json::object());
  const json& ph = b.value("phases", json::object());
  // What the builder record leaves out: the lock wait and the writes of aoci.json, chunks.json,
  // the chunk shards and aoci.query.json.
  const double other = run.ms - b.value("total_ms", 0.0) - b.value("lock_wait_ms", 0.0);
  std::printf("  %-22s %8.0f ms  files %6s reused %6s  scan %5s parse %6s graph %6s layer shards %5s other writes %5.0f ms"
              "  %.1f MB written\n",
              label, run.ms, run.result.value("files", json()).dump().c_str(), run.result.value("reused", json()).dump().c_str(),
              ph.value("scan_ms", json()).dump().c_str(), ph.value("parse_ms", json()).dump().c_str(),
              ph.value("graph_ms", json()).dump().c_str(), b.value("write_ms", json()).dump().c_str(), other, run.mb_written);
}

// Cold (pages dropped), warm (all reused) and one-file-changed builds of one tree.
void tree_builds(const std::string& name, const fs::path& root, const fs::path& one_file) {
  std::printf("%s\n", name.c_str());
  evict(root);
  print_run("cold full build", timed_build(root, true));
  print_run("warm, all reused", timed_build(root, false));
  if (!one_file.empty()) {
    std::ofstream(one_file, std::ios::app) << "\n# changed\n";
    print_run("one file changed", timed_build(root, false));
  }
  print_run("warm forced build", timed_build(root, true));
  print_run("warm, all reused", timed_build(root, false));
  const fs::path tags = root.parent_path() / (root.filename().string() + ".tags");
  const double ctags_ms = run_timed({"ctags", "-R", "--exclude=.qyx", "-f", tags.string(), root.string()});
  if (ctags_ms < 0)
    std::printf("  ctags: not run (universal-ctags missing or failed)\n");
  else
    std::printf("  ctags -R of the same tree, warm: %.0f ms\n", ctags_ms);
}

void generated_figures(const fs::path& scratch) {
  const fs::path root = generate(scratch / "gen50k", 50000);
  const fs::path tags = scratch / "tags";
  evict(root);
  const double ctags_cold = run_timed({"ctags", "-R", "-f", tags.string(), root.string()});
  const double ctags_warm = run_timed({"ctags", "-R", "-f", tags.string(), root.string()});
  evict(root);
  const Run cold = timed_build(root, true);
  const Run warm = timed_build(root, true);
  std::printf("generated 50,000 files in 20 top-level folders\n");
  print_run("cold forced build", cold);
  print_run("warm forced build", warm);
  if (ctags_cold < 0) {
    std::printf("  ctags: not run (universal-ctags missing or failed)\n");
  } else {
    std::printf("  ctags -R: cold %.0f ms, warm %.0f ms; ctags / ours: cold %.2f, warm %.2f\n", ctags_cold, ctags_warm,
                ctags_cold / cold.ms, ctags_warm / warm.ms);
  }
  print_run("warm, all reused", timed_build(root, false));
  std::ofstream(root / "top3/d0/p3.go", std::ios::app) << "\n// changed\n";
  print_run("one file changed", timed_build(root, false));
}

void real_figures(const fs::path& scratch) {
  if (fs::is_directory("/usr/lib/python3.11")) {
    const fs::path repo = scratch / "py-src", clone = scratch / "py-clone";
    const std::string sh = "cp -r /usr/lib/python3.11 '" + repo.string() + "' && cd '" + repo.string() +
                           "' && git init -q && git add -A && git -c user.email=b@x -c user.name=b commit -qm s && git clone -q '" +
                           repo.string() + "' '" + clone.string() + "'";
    if (std::system((sh + " >/dev/null 2>&1").c_str()) == 0)
      tree_builds("python3.11 standard library, cloned", clone, clone / "json/decoder.py");
    else
      std::printf("python3.11: the clone failed\n");
  }
  // A copy: the index goes into the tree's own .qyx folder.
  // golang-1.19-src puts it under /usr/share; the toolchain package links it from /usr/lib.
  const fs::path go = scratch / "go-src";
  fs::path go_src;
  for (const char* p : {"/usr/lib/go-1.19/src", "/usr/share/go-1.19/src"})
    if (go_src.empty() && fs::is_directory(p)) go_src = p;
  if (!go_src.empty() && std::system(("cp -r '" + go_src.string() + "' '" + go.string() + "'").c_str()) == 0)
    tree_builds("go 1.19 source tree (a copy)", go, go / "fmt/print.go");
  else
    std::printf("go source tree: not installed\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::setenv("QYX_INDEX_MAX_FILES", "100000", 1);  // the walker's default cap is 5,000
  const std::string what = argc > 1 ? argv[1] : "";
  const fs::path scratch = qyx::bench::scratch_dir("index_build");
  if (what.empty() || what == "generated") generated_figures(scratch);
  if (what.empty() || what == "real") real_figures(scratch);
  if (what == "ours") {
    // Only our warm builds, three of each kind, for a profile: of the generated tree, or of the
    // tree QYX_BENCH_TREE names (its index is written into it).
    const char* tree = std::getenv("QYX_BENCH_TREE");
    const fs::path root = tree && *tree ? fs::path(tree) : generate(scratch / "gen50k", 50000);
    for (int i = 0; i < 3; ++i) print_run("warm forced build", timed_build(root, true));
    for (int i = 0; i < 3; ++i) print_run("warm, all reused", timed_build(root, false));
  }
  std::printf("peak RSS %.0f MB\n", qyx::bench::max_rss_mb());
  return 0;
}
