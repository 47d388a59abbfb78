// What every benchmark program shares: a scratch folder of its own, the process's memory and
// thread figures from /proc, and a loopback chat-completions endpoint that plays SSE answers.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qyx::net {
class Server;
}

namespace qyx::bench {

namespace fs = std::filesystem;

// <temp>/qyx-bench-<tag>-<pid>: created on first use and, unless kept, removed with everything
// in it when the program exits.
fs::path scratch_dir(std::string_view tag, bool keep = false);

// python3's standard library copied into <scratch>/py-src, committed there and cloned into
// <scratch>/py-clone (a tree as a user's checkout has it); answers the clone, or nothing when a
// step failed.
std::optional<fs::path> clone_python_stdlib(const fs::path& scratch);

// A kB figure of /proc/self/status ("VmRSS", "VmHWM", with or without the colon); 0 when absent.
std::uint64_t status_kb(std::string_view key);
// Bytes this process has handed to write calls so far (wchar of /proc/self/io); 0 when unknown.
std::uint64_t written_bytes();
// Threads of this process now.
std::size_t thread_count();

// Starts `node -e 0` and waits for its end: the floor under every node program's start. The
// failure's text when it could not start.
std::optional<std::string> run_bare_node();

// The figures of another process's /proc/<pid>/status: VmRSS, VmHWM (kB) and Threads; all 0
// once the process is gone.
struct ProcStatus {
  std::uint64_t rss_kb = 0;
  std::uint64_t hwm_kb = 0;
  std::uint64_t threads = 0;
};
ProcStatus proc_status(int pid);
// The process's lifetime peak of resident memory (getrusage), MB.
double max_rss_mb();

// One run of a program as a fresh process (no shell; `cwd` when given): its wall time from the
// spawn to its end, its peak resident memory (wait4's ru_maxrss), its exit status and its
// standard output. ms is -1 when it could not be started. The child starts in this process's
// memory until it execs, and the kernel keeps that high-water mark: run it from a small process
// (a fresh exec of the bench that loads nothing) for a peak that is the child's own.
struct ChildRun {
  double ms = -1;
  double peak_mb = 0;
  int status = -1;
  std::string out;
};
ChildRun run_child(const std::vector<std::string>& argv, const fs::path& cwd = {});
// /proc/loadavg's three figures, "1.23 0.98 0.50".
std::string load_average();
// "min X ms, median Y ms, peak Z MB" of a series of runs (the median of an even count is the
// upper middle one).
std::string child_runs_summary(const std::vector<ChildRun>& runs);

// Peak resident memory over a span, two ways: VmHWM after resetting it through
// /proc/self/clear_refs ("5"), and VmRSS sampled every millisecond on a thread. Free heap is
// handed back first so the baseline is what is really held.
class PeakMemory {
 public:
  PeakMemory();
  PeakMemory(const PeakMemory&) = delete;
  PeakMemory& operator=(const PeakMemory&) = delete;

  struct Figures {
    double hwm_growth_mb = 0;      // VmHWM (reset at the start) minus the baseline VmRSS
    double sampled_growth_mb = 0;  // highest sampled VmRSS minus the baseline
    double base_mb = 0;
    bool hwm_reset = false;  // false: VmHWM is the process's lifetime peak
  };
  Figures stop();

 private:
  std::uint64_t base_kb_ = 0;
  bool hwm_reset_ = false;
  std::atomic<std::uint64_t> sampled_kb_{0};
  std::jthread sampler_;
};

// A loopback chat-completions endpoint: the n-th request (1-based) gets the SSE body
// answer(n), sent in one write.
class SseEndpoint {
 public:
  explicit SseEndpoint(std::function<std::string(int n)> answer);
  // The n-th request gets the pieces of pieces(n), one write each, `gap` apart: a stream that
  // lasts, as a model's does, so many turns overlap.
  SseEndpoint(std::function<std::vector<std::string>(int n)> pieces, std::chrono::milliseconds gap);
  ~SseEndpoint();
  SseEndpoint(const SseEndpoint&) = delete;
  SseEndpoint& operator=(const SseEndpoint&) = delete;
  bool up() const { return server_ != nullptr; }
  int requests() const { return requests_; }
  // "http://127.0.0.1:<port>/v1"
  std::string base() const;

 private:
  std::function<std::vector<std::string>(int)> pieces_;
  std::chrono::milliseconds gap_{0};
  std::atomic<int> requests_{0};
  std::unique_ptr<net::Server> server_;
};

// The median, the 95th and the 99th percentile of a set of timings (0 for an empty set).
struct Percentiles {
  double p50 = 0;
  double p95 = 0;
  double p99 = 0;
};
Percentiles percentiles(std::vector<double> values);

// A loopback endpoint that answers `method` `path` at once with `body` (JSON text).
class JsonEndpoint {
 public:
  JsonEndpoint(std::string method, std::string path, std::string body);
  ~JsonEndpoint();
  JsonEndpoint(const JsonEndpoint&) = delete;
  JsonEndpoint& operator=(const JsonEndpoint&) = delete;
  int port() const;
  // "http://127.0.0.1:<port>"
  std::string base() const;

 private:
  std::unique_ptr<net::Server> server_;
};

// A loopback endpoint that answers GET /v1/models at once with `body` (JSON text).
class ModelsEndpoint : public JsonEndpoint {
 public:
  explicit ModelsEndpoint(std::string body) : JsonEndpoint("GET", "/v1/models", std::move(body)) {}
};

// A loopback listener nobody accepts on: connections complete in the backlog and no answer
// ever comes, as from a hung endpoint.
class SilentEndpoint {
 public:
  explicit SilentEndpoint(int backlog = 128);
  ~SilentEndpoint();
  SilentEndpoint(const SilentEndpoint&) = delete;
  SilentEndpoint& operator=(const SilentEndpoint&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qyx::bench
