/*
 * Gives the benchmarks their common tools: scratch folders, process and memory figures, child
 * runs, and small loopback servers. Most figures come from Linux's /proc, so a benchmark reads a
 * running total before and after its work or lets PeakMemory watch while the work runs. The
 * endpoints bind to a port chosen by the system and report it afterwards, so the object must exist
 * before its address is asked for. Scratch folders are recorded in one table under a mutex, and
 * that table drives the clean-up at exit.
 */
#include "bench/support/bench_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "common/net/http_server.hpp"
#include "common/proc/process.hpp"

namespace qyx::bench {

namespace {

std::mutex& scratch_mutex() {
  static std::mutex m;
  return m;
}

struct Scratch {
  fs::path path;
  bool keep = false;
};

// Folders made by scratch_dir; the ones not kept are removed at exit.
std::map<std::string, Scratch, std::less<>>& scratch_dirs() {
  // Allocated and never freed, so the table still exists when the exit handler walks it, whatever
  // order statics are destroyed in.
  static auto* dirs = new std::map<std::string, Scratch, std::less<>>;
  return *dirs;
}

}  // namespace

// One folder per tag and process: a repeated tag returns the first path, and the keep given then
// is ignored. The process id in the name keeps benchmarks running side by side apart.
fs::path scratch_dir(std::string_view tag, bool keep) {
  std::lock_guard lk(scratch_mutex());
  auto& dirs = scratch_dirs();
  if (auto it = dirs.find(tag); it != dirs.end()) return it->second.path;
  // Entries are never erased, so the table is empty only on the first call and the handler is
  // registered once.
  if (dirs.empty())
    std::atexit([] {
      std::lock_guard lk(scratch_mutex());
      std::error_code ec;
      for (auto& [_, s] : scratch_dirs())
        if (!s.keep) fs::remove_all(s.path, ec);
    });
  fs::path p = fs::temp_directory_path() / ("qyx-bench-" + std::string(tag) + "-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(p, ec);
  dirs.emplace(std::string(tag), Scratch{p, keep});
  return p;
}

// Copies the library, commits it and clones that repository. The steps are joined by &&, so a
// failure in one of them gives nullopt. scratch must exist and not hold py-src yet, since cp -r
// would then copy into that folder. The commit identity is passed by -c, so no git configuration
// is needed.
std::optional<fs::path> clone_python_stdlib(const fs::path& scratch) {
  const fs::path repo = scratch / "py-src", clone = scratch / "py-clone";
  const std::string sh = "cp -r /usr/lib/python3.11 '" + repo.string() + "' && cd '" + repo.string() +
                         "' && git init -q && git add -A && git -c user.email=b@x -c user.name=b commit -qm s && "
                         "git clone -q '" + repo.string() + "' '" + clone.string() + "'";
  if (std::system((sh + " >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
  return clone;
}

std::uint64_t status_kb(std::string_view key) {
  std::string want(key);
  // The colon ends the name, so a key can't match a longer one that begins with it. For "VmRSS:
  // 5120 kB", strtoull skips the blanks, stops at the unit and gives 5120. A key that isn't found
  // gives 0.
  if (!want.ends_with(':')) want += ':';
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(want)) return std::strtoull(line.c_str() + want.size(), nullptr, 10);
  return 0;
}

// A running total of the bytes this process passed to write calls, whether or not they reached a
// disk; callers need the difference of two readings.
std::uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// The sense is reversed: nullopt means node was started, and a string holds the reason it wasn't.
// The exit status isn't looked at.
std::optional<std::string> run_bare_node() {
  proc::SpawnOptions o;
  o.argv = {"node", "-e", "0"};
  auto c = proc::Child::spawn(o);
  if (!c) return c.error();
  (*c)->wait_for(std::chrono::seconds(60));
  return std::nullopt;
}

std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  // The kernel shows one entry per thread here. The error code form ends the loop on a failure
  // instead of throwing.
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Takes its figures in one pass over the file, so they belong to nearly the same moment. If the
// process is gone, the file doesn't open and the defaults come back.
ProcStatus proc_status(int pid) {
  ProcStatus st;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    auto value = [&](std::string_view key) { return std::strtoull(line.c_str() + key.size(), nullptr, 10); };
    if (line.starts_with("VmRSS:")) st.rss_kb = value("VmRSS:");
    else if (line.starts_with("VmHWM:")) st.hwm_kb = value("VmHWM:");
    else if (line.starts_with("Threads:")) st.threads = value("Threads:");
  }
  return st;
}

// The peak since the process started, so it never falls; PeakMemory serves for the growth of a
// single step.
double max_rss_mb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Runs a program to its end, capturing standard output only; standard error stays the parent's. An
// empty argv, a failed pipe or a failed spawn returns the ChildRun without timing or status filled
// in. Both pipe ends are close-on-exec, so the child keeps only the copy placed on descriptor 1.
ChildRun run_child(const std::vector<std::string>& argv, const fs::path& cwd) {
  ChildRun run;
  int pipe_fds[2];
  if (argv.empty() || ::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  // The pointers refer to argv's own strings, and the list must end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's write end has to be closed by now, or the read loop would never see the end of
  // the output.
  if (rc == 0) {
    char buf[4096];
    // The output is drained before waiting: a child that filled the pipe would block on its write
    // and never exit.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) == pid) {
      run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      run.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
      // Follows the shell's convention for signals: a child killed by signal 9 gives 137.
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  ::close(pipe_fds[0]);
  return run;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string child_runs_summary(const std::vector<ChildRun>& runs) {
  std::vector<double> ms;
  double peak = 0;
  for (const auto& r : runs) {
    ms.push_back(r.ms);
    peak = std::max(peak, r.peak_mb);
  }
  if (ms.empty()) return "no runs";
  // With an even number of runs the median is the upper of the middle two: the third smallest of
  // four.
  std::sort(ms.begin(), ms.end());
  char line[128];
  std::snprintf(line, sizeof line, "min %.1f ms, median %.1f ms, peak %.0f MB", ms.front(), ms[ms.size() / 2], peak);
  return line;
}

// The heap's free pages are returned first, since work that reused them would show no growth over
// the base.
PeakMemory::PeakMemory() {
  ::malloc_trim(0);
  base_kb_ = status_kb("VmRSS");
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 asks the kernel to lower the high-water mark to the present resident size. The flush
  // makes the write happen now, so the stream's state tells whether it was accepted.
  clear << "5";
  clear.flush();
  hwm_reset_ = static_cast<bool>(clear);
  sampled_kb_ = base_kb_;
  sampler_ = std::jthread([this](std::stop_token st) {
    while (!st.stop_requested()) {
      // Only this thread writes the value once sampling has begun, so a separate load and store
      // lose nothing.
      sampled_kb_ = std::max(sampled_kb_.load(), status_kb("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

// The sampler is joined before its maximum is read, so the figure is final. Growth below the base
// counts as 0, because the unsigned subtraction would wrap. When hwm_reset is false, the
// high-water mark may date from before the probe.
PeakMemory::Figures PeakMemory::stop() {
  sampler_.request_stop();
  if (sampler_.joinable()) sampler_.join();
  const std::uint64_t hwm = status_kb("VmHWM");
  Figures f;
  f.base_mb = static_cast<double>(base_kb_) / 1024.0;
  f.hwm_growth_mb = static_cast<double>(hwm > base_kb_ ? hwm - base_kb_ : 0) / 1024.0;
  const std::uint64_t s = sampled_kb_.load();
  f.sampled_growth_mb = static_cast<double>(s > base_kb_ ? s - base_kb_ : 0) / 1024.0;
  f.hwm_reset = hwm_reset_;
  return f;
}

// A whole answer is sent as a single piece with no gap, through the other constructor.
SseEndpoint::SseEndpoint(std::function<std::string(int n)> answer)
    : SseEndpoint([answer = std::move(answer)](int n) { return std::vector<std::string>{answer(n)}; },
                  std::chrono::milliseconds(0)) {}

SseEndpoint::SseEndpoint(std::function<std::vector<std::string>(int n)> pieces, std::chrono::milliseconds gap)
    : pieces_(std::move(pieces)), gap_(gap) {
  auto router = std::make_shared<net::Router>();
  router->post("/v1/chat/completions", [this](net::Request&) {
    struct Left {
      std::vector<std::string> pieces;
      std::size_t next = 0;
    };
    // The write callback runs once per piece, so the position is kept in shared state that
    // outlives the request handler. Each request has its own.
    auto left = std::make_shared<Left>(Left{pieces_(++requests_)});
    return net::Response::sse([left, gap = gap_](const net::BodyStream::Write& write) {
      if (left->next >= left->pieces.size()) return false;
      // The pause comes before every piece but the first, so three pieces have two gaps. An empty
      // piece sends nothing but still takes its pause.
      if (left->next > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
      const std::string& piece = left->pieces[left->next++];
      if (!piece.empty() && !write(piece)) return false;
      return left->next < left->pieces.size();
    });
  });
  if (auto s = net::Server::bind(router, "127.0.0.1", 0)) {
    server_ = std::move(*s);
    server_->start();
  }
}

// The handler uses this object's members, so the server is stopped before they are destroyed.
SseEndpoint::~SseEndpoint() {
  if (server_) server_->stop();
}

std::string SseEndpoint::base() const {
  return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0) + "/v1";
}

// Takes the vector by value because it sorts it. The rank is q times the size, rounded down: for
// ten values, p50 is index 5 and both p95 and p99 are index 9, the largest.
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  return {at(0.50), at(0.95), at(0.99)};
}

JsonEndpoint::JsonEndpoint(std::string method, std::string path, std::string body) {
  auto router = std::make_shared<net::Router>();
  // The handler owns the body and refers to nothing in the endpoint object; every request gets the
  // same text.
  auto answer = [body = std::move(body)](net::Request&) {
    net::Response r = net::Response::text(200, body);
    r.headers.set("Content-Type", "application/json");
    return r;
  };
  router->route(method, path, std::move(answer));
  if (auto s = net::Server::bind(router, "127.0.0.1", 0)) {
    server_ = std::move(*s);
    server_->start();
  }
}

JsonEndpoint::~JsonEndpoint() = default;

int JsonEndpoint::port() const { return server_ ? server_->port() : 0; }

std::string JsonEndpoint::base() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Listens but never accepts: the kernel completes connections up to the backlog, and clients then
// wait for an answer that doesn't come. The port is left at zero for the kernel to choose and read
// back with getsockname.
SilentEndpoint::SilentEndpoint(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentEndpoint::~SilentEndpoint() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qyx::bench
