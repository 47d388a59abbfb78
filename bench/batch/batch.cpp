// The batch tools through the real hub and the real client: batch_replace over 200 files of
// 1 MiB (end-to-end time and bytes the hub carried) against sed -i on the same files, and a
// batch_preview whose diff is 50 MiB (this process's peak memory against the diff's size, the
// time against git diff alone in the same worktree).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/support/bench_support.hpp"
#include "bench/support/client_child.hpp"
#include "bench/support/loopback_hub.hpp"
#include "hub/client_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tier2/t2_dispatch.hpp"
#include "tools/outward_services.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Times batch_replace and batch_preview, called through dispatch_t2_tool with a loopback hub and
// one bench client running, against plain sed and git on files in the same scratch directory. The
// hub's middleware adds up body bytes in a counter that main sets to zero before each timed call.
// Nothing can be called until the hub lists the client, so main waits for that first. Fixtures are
// built outside the timed spans, and the results go to stdout.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The parentheses make the redirect cover the whole line rather than its last command, and a
// failed cd runs nothing. The path stands in single quotes, so it must hold none itself.
int sh(const fs::path& cwd, const std::string& line) {
  return std::system(("cd '" + cwd.string() + "' && (" + line + ") >/dev/null 2>&1").c_str());
}

struct Hub : qyx::bench::LoopbackHub {
  std::atomic<std::uint64_t> bytes{0};
  Hub()
      : LoopbackHub(64, [this](qyx::net::Request& req, qyx::net::Next next) {
          qyx::net::Response r = next(req);
          // Bodies only, in both directions, without headers. The sum is made after next returns,
          // so a request still being handled is not in it yet.
          bytes += req.body.size() + r.body.size();
          return r;
        }) {}
};

// 200 files of 1 MiB, every line holding the pattern once.
void make_files(const fs::path& dir) {
  std::string line = "alpha beta gamma 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXY\n";
  std::string text;
  while (text.size() + line.size() <= (1u << 20)) text += line;
  // A line is 81 bytes, so 12,945 whole lines give 1,048,545 bytes and this adds 31 letters z,
  // without a newline, to reach exactly 1 MiB.
  text.resize(1u << 20, 'z');
  fs::create_directories(dir);
  // The names run from f1000.txt to f1199.txt. Each stream is a temporary, so its file is flushed
  // and closed before the next one opens.
  for (int i = 0; i < 200; ++i) std::ofstream(dir / ("f" + std::to_string(1000 + i) + ".txt"), std::ios::binary) << text;
}

}  // namespace

int main() {
  const fs::path scratch = qyx::bench::scratch_dir("batch");
  Hub hub;
  auto client = qyx::bench::start_bench_client(hub.base, 2, scratch / "client", qyx::testing::free_port());
  const auto end = Clock::now() + 60s;
  while (qyx::hub::list_clients(*hub.state.clients).empty() && Clock::now() < end) std::this_thread::sleep_for(20ms);
  // The loop above ends on a listed client or after 60 seconds; asking again tells the two apart.
  if (qyx::hub::list_clients(*hub.state.clients).empty()) {
    std::fprintf(stderr, "the client never came\n");
    return 1;
  }
  qyx::agent::ToolExecContext ctx;
  ctx.hub = hub.state.hub;
  ctx.project_path = scratch.string();
  ctx.yolo = true;
  const qyx::tools::OutwardServices services;
  // Flattens the nested outcome into one JSON value: the tool's own answer, {"error": text} when
  // it failed, or {"error": "stopped"} when there is no outcome. Callers therefore read fields
  // with a default, such as -1 for "changed".
  auto call = [&](std::string_view tool, const json& args) {
    auto r = qyx::tier2::dispatch_t2_tool(tool, args, ctx, services, {});
    return r.outcome && *r.outcome ? **r.outcome : json{{"error", r.outcome ? r.outcome->error() : "stopped"}};
  };

  // batch_replace against sed -i.
  const fs::path files = scratch / "files";
  make_files(files);
  hub.bytes = 0;
  auto t0 = Clock::now();
  json r = call("batch_replace", {{"pattern", "beta"}, {"replacement", "delta"}, {"path", files.string()}});
  const double ours_ms = ms_since(t0);
  const double carried_mb = static_cast<double>(hub.bytes.load()) / (1 << 20);
  // The first run may have turned beta into delta already, so sed gets new files with the same
  // text; the clock starts after they are written.
  fs::remove_all(files);
  make_files(files);
  t0 = Clock::now();
  sh(files, "sed -i 's/beta/delta/g' *.txt");
  const double sed_ms = ms_since(t0);
  std::printf("batch_replace 200 x 1 MiB: changed %d, %.0f ms end to end, %.1f MiB through the hub; sed -i %.0f ms; "
              "ratio %.1f\n",
              r.value("changed", -1), ours_ms, carried_mb, sed_ms, ours_ms / std::max(sed_ms, 1.0));

  // batch_preview of a 50 MiB diff against git diff alone.
  const fs::path repo = scratch / "repo";
  fs::create_directories(repo);
  // Commits an empty big.txt, so that everything the step writes later shows up as added lines.
  std::ofstream(repo / "big.txt") << "";
  // The identity is passed with -c because a machine without a git configuration would refuse the
  // commit.
  sh(repo, "git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -q -m init");
  // fold breaks 51,904,512 letters into 524,288 lines of 99, which with their newlines come to
  // about 50 MiB; the diff adds a plus sign to each line, about half a MiB more.
  const std::string step = "head -c 51904512 /dev/zero | tr '\\0' 'q' | fold -w 99 > big.txt";
  // Dumping the command as a JSON string quotes it and escapes its backslash, and YAML reads that
  // form as a double-quoted scalar.
  const std::string spec = "name: n\ndescription: d\nsteps:\n  - run: " + json(step).dump() +
                           "\nchangesetTemplate: {title: t, body: b, branch: br, commit: c}\n";
  hub.bytes = 0;
  qyx::bench::PeakMemory mem;
  t0 = Clock::now();
  r = call("batch_preview", {{"spec", spec}, {"repo", repo.string()}});
  const double preview_ms = ms_since(t0);
  const auto peak = mem.stop();
  const double preview_carried_mb = static_cast<double>(hub.bytes.load()) / (1 << 20);
  const fs::path wt = scratch / "wt";
  // A second checkout of HEAD takes the same change for the git baseline; only the diff below is
  // timed, not the checkout or the step.
  sh(repo, "git worktree add -q --detach '" + wt.string() + "' HEAD");
  sh(wt, step);
  t0 = Clock::now();
  // This inner redirect takes precedence over the one in sh, so the diff lands in scratch, where
  // its size is read next.
  sh(wt, "git diff -- . > ../diff.out");
  const double git_ms = ms_since(t0);
  const double diff_mb = static_cast<double>(fs::file_size(scratch / "diff.out")) / (1 << 20);
  const double growth = std::max(peak.hwm_growth_mb, peak.sampled_growth_mb);
  std::printf("batch_preview of a %.1f MiB diff: ok %s, diff_chars %s, %.0f ms; git diff alone %.0f ms; "
              "%.1f MiB through the hub; peak growth %.1f MB = %.2f x the diff (bound 4 x)\n",
              diff_mb, r.value("ok", false) ? "true" : "false", r.value("diff_chars", json()).dump().c_str(), preview_ms,
              git_ms, preview_carried_mb, growth, growth / diff_mb);
  if (!r.value("ok", false)) std::printf("%s\n", r.dump().substr(0, 600).c_str());
  client->kill_tree();
  return 0;
}
