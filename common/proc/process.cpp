#include "common/proc/process.hpp"
#include "common/proc/proc_stat.hpp"

#include "common/proc/child_env.hpp"
#include "common/proc/exec_args.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <tuple>

extern char** environ;

namespace qyx::proc {

char** ExecArgs::env() const { return envp.empty() ? environ : const_cast<char**>(envp.data()); }

ExecArgs exec_args(const SpawnOptions& opts) {
  ExecArgs a;
  for (auto& arg : opts.argv) a.argv.push_back(const_cast<char*>(arg.c_str()));
  a.argv.push_back(nullptr);
  // An inherited environment carries the overlay too; only a whole environment given by the
  // caller leaves it out.
  std::optional<std::map<std::string, std::string>> inherited;
  if (!opts.env && !child_env_overlay().empty()) inherited = current_environment();
  if (const auto& env = opts.env ? opts.env : inherited) {
    for (auto& [k, v] : *env) a.env_store.push_back(k + "=" + v);
    for (auto& s : a.env_store) a.envp.push_back(s.data());
    a.envp.push_back(nullptr);
  }
  return a;
}

void child_own_group_and_signals(bool new_session) {
  if (new_session) ::setsid();
  else ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
}

void child_close_and_exec(int keep, char* const argv[], char* const env[]) {
  ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
  if (std::strchr(argv[0], '/')) ::execve(argv[0], argv, env);
  else ::execvpe(argv[0], argv, env);
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : child_env_overlay()) env[k] = v;
  return env;
}

std::expected<std::unique_ptr<Child>, std::string> Child::spawn_with_guard(const SpawnOptions& opts) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int append_fd = -1;
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], append_fd})
      if (fd >= 0) ::close(fd);
  };
  int streams[3] = {opts.in == Io::Inherit ? kInheritStream : kNullStream, kNullStream, kNullStream};
  if (opts.append_output) {
    append_fd = ::open(opts.append_output->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (append_fd < 0) return std::unexpected(opts.append_output->string() + ": " + std::strerror(errno));
    streams[1] = streams[2] = append_fd;
  } else {
    for (auto [io, pipe, target] : {std::tuple{opts.out, out_pipe, 1}, std::tuple{opts.err, err_pipe, 2}}) {
      if (io == Io::Inherit) streams[target] = kInheritStream;
      if (io != Io::Pipe) continue;
      if (::pipe2(pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        close_all();
        return std::unexpected(std::string(std::strerror(e)));
      }
      streams[target] = pipe[1];
    }
  }
  const ExecArgs args = exec_args(opts);
  auto started = spawn_guarded(opts, args, streams);
  for (int* w : {&out_pipe[1], &err_pipe[1], &append_fd})
    if (*w >= 0) { ::close(*w); *w = -1; }
  if (!started) {
    close_all();
    return std::unexpected(started.error());
  }
  auto c = adopt(started->guard, opts.output_cap, out_pipe[0], err_pipe[0]);
  c->guard_status_ = started->status_fd;
  return c;
}

std::expected<std::unique_ptr<Child>, std::string> Child::spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return std::unexpected("spawn: empty command line");
  if (opts.tree_guard || children_guarded_by_default()) return spawn_with_guard(opts);
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  const bool piped_out = opts.out == Io::Pipe && !opts.append_output;
  const bool piped_err = opts.err == Io::Pipe && !opts.append_output;
  if (piped_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  if (piped_err && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    close_all();
    return std::unexpected(std::strerror(errno));
  }
  const ExecArgs args = exec_args(opts);
  if (opts.end_with_parent || opts.address_space_limit) {
    auto started = spawn_bound_to_parent(opts, args, out_pipe[1], err_pipe[1]);
    for (int* w : {&out_pipe[1], &err_pipe[1]})
      if (*w >= 0) { ::close(*w); *w = -1; }
    if (!started) {
      close_all();
      return std::unexpected(started.error());
    }
    return adopt(*started, opts.output_cap, out_pipe[0], err_pipe[0]);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](Io io, int target, int pipe_w, int oflag) {
    if (io == Io::Pipe) posix_spawn_file_actions_adddup2(&fa, pipe_w, target);
    else if (io == Io::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", oflag, 0);
  };
  wire(opts.in, 0, -1, O_RDONLY);
  if (opts.append_output) {
    posix_spawn_file_actions_addopen(&fa, 1, opts.append_output->c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    wire(opts.out, 1, out_pipe[1], O_WRONLY);
    wire(opts.err, 2, err_pipe[1], O_WRONLY);
  }
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
  // Sockets accepted by the HTTP library are not close-on-exec; a child must not keep them.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A session leader has its own group already; setpgid would fail for it.
  posix_spawnattr_setflags(&attr, (opts.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  bool search = opts.argv[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, args.argv[0], &fa, &attr, args.argv.data(), args.env())
                  : posix_spawn(&pid, args.argv[0], &fa, &attr, args.argv.data(), args.env());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (out_pipe[1] >= 0) { ::close(out_pipe[1]); out_pipe[1] = -1; }
  if (err_pipe[1] >= 0) { ::close(err_pipe[1]); err_pipe[1] = -1; }
  if (rc != 0) {
    close_all();
    return std::unexpected(std::string(std::strerror(rc)));  // the system's own text
  }
  return adopt(pid, opts.output_cap, out_pipe[0], err_pipe[0]);
}

std::unique_ptr<Child> Child::adopt(pid_t pid, std::size_t cap, int out_r, int err_r) {
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->cap_ = cap;
  if (::pipe2(c->wake_, O_CLOEXEC) != 0) c->wake_[0] = c->wake_[1] = -1;
  for (auto [fd, s] : {std::pair{out_r, &c->out_}, std::pair{err_r, &c->err_}}) {
    if (fd < 0) continue;
    s->fd = fd;
    s->open = true;
    s->reader = std::thread([raw = c.get(), s = s] { raw->read_loop(*s); });
  }
  return c;
}

void Child::read_loop(Stream& s) {
  char tmp[65536];
  for (;;) {
    pollfd fds[2] = {{s.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) break;  // the owner is going
    {
      std::lock_guard lk(mu_);
      s.busy = true;  // bytes leave the pipe before they reach the text
    }
    ssize_t n = ::read(s.fd, tmp, sizeof tmp);
    std::lock_guard lk(mu_);
    s.busy = false;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), cap_ - std::min(cap_, s.text.size()));
    s.text.append(tmp, keep);
    s.dropped += static_cast<std::size_t>(n) - keep;
    s.dropped_lines += static_cast<std::uint64_t>(std::count(tmp + keep, tmp + n, '\n'));
    cv_.notify_all();
  }
  std::lock_guard lk(mu_);
  s.busy = false;
  s.open = false;
  cv_.notify_all();
}

namespace {

// One line of /proc/<pid>/stat: what the tree walk needs.
struct ProcEntry {
  pid_t pid = 0, ppid = 0, pgrp = 0;
  unsigned long long start = 0;  // start time in clock ticks since boot: tells a reused pid apart
  char state = 0;
};

std::optional<ProcEntry> read_stat(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = 0;
  // "pid (comm) state ppid pgrp ..."; the name may hold blanks and parentheses.
  const char* close = std::strrchr(buf, ')');
  if (!close) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  char state = 0;
  int ppid = 0, pgrp = 0;
  unsigned long long start = 0;
  if (std::sscanf(close + 1, " %c %d %d" " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s" " %llu",
                  &state, &ppid, &pgrp, &start) != 4)
    return std::nullopt;
  e.ppid = ppid;
  e.pgrp = pgrp;
  e.start = start;
  e.state = state;
  return e;
}

// Every process in /proc, as seen now.
std::vector<ProcEntry> all_processes() {
  std::vector<ProcEntry> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* ent = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(ent->d_name, &end, 10);
      if (pid <= 0 || *end) continue;
      if (auto e = read_stat(static_cast<pid_t>(pid))) all.push_back(*e);
    }
    ::closedir(d);
  }
  return all;
}

// Every process below `root` by parent links, as seen now.
std::vector<ProcEntry> descendants_of(pid_t root) {
  const std::vector<ProcEntry> all = all_processes();
  std::vector<ProcEntry> out;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& e : all)
      if (e.ppid == parent && e.pid != root) {
        out.push_back(e);
        frontier.push_back(e.pid);
      }
  }
  return out;
}

// Signals the process seen in `e` only while it is still that process: through a pidfd when
// the kernel has them, so a pid given to a newcomer meanwhile is never hit.
void signal_if_same(const ProcEntry& e, int sig) {
#ifdef SYS_pidfd_open
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, e.pid, 0));
  if (pfd >= 0) {
    auto now = read_stat(e.pid);
    if (now && now->start == e.start) ::syscall(SYS_pidfd_send_signal, pfd, sig, nullptr, 0);
    ::close(pfd);
    return;
  }
  if (errno != ENOSYS) return;  // gone already
#endif
  auto now = read_stat(e.pid);
  if (now && now->start == e.start) ::kill(e.pid, sig);
}

// Reads and drops what a released child still writes, and reaps it once it has ended.
void drain_and_reap(pid_t pid, bool reap, std::vector<int> fds) {
  for (;;) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    int r = ::poll(p.data(), p.size(), 500);
    if (r > 0) {
      std::vector<int> still;
      for (auto& e : p) {
        char buf[8192];
        ssize_t n = (e.revents & (POLLIN | POLLHUP | POLLERR)) ? ::read(e.fd, buf, sizeof buf)
                    : (e.revents & POLLNVAL)                   ? 0
                                                               : 1;
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) ::close(e.fd);
        else still.push_back(e.fd);
      }
      fds = std::move(still);
    }
    if (reap) {
      int status = 0;
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno == ECHILD)) reap = false;
    }
    if (!reap && fds.empty()) return;
  }
}

}  // namespace

std::optional<unsigned long long> process_start_time(pid_t pid) {
  auto e = read_stat(pid);
  if (!e || e->state == 'Z' || e->state == 'X') return std::nullopt;
  return e->start;
}

// The environment block a process started with holds `entry` ("NAME=value") as a whole item.
bool environ_holds(pid_t pid, std::string_view entry) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // another user's, or gone
  std::string block;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) block.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = std::min(block.find('\0', at), block.size());
    if (std::string_view(block).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

std::vector<MarkedProcess> processes_with_env(std::string_view entry) {
  std::vector<MarkedProcess> out;
  const pid_t self = ::getpid();
  for (const auto& e : all_processes()) {
    if (e.pid == self || e.state == 'Z' || e.state == 'X') continue;
    if (environ_holds(e.pid, entry)) out.push_back({e.pid, e.ppid, e.start});
  }
  return out;
}

void signal_group_if_same(pid_t pid, unsigned long long start, int sig) {
  if (pid <= 1) return;
  auto e = read_stat(pid);
  if (!e || e->start != start) return;
  // The group only while the process still leads it: a group id outlives no leader here.
  if (e->pgrp == pid) ::kill(-pid, sig);
  signal_if_same(*e, sig);
}

void kill_process_tree(pid_t pid, int sig) {
  if (pid <= 0) return;
  auto below = descendants_of(pid);
  ::kill(-pid, sig);
  ::kill(pid, sig);
  // Every descendant seen, not only those that had left the group when looked at: one may
  // call setsid between the look and the group's signal.
  for (const auto& e : below) signal_if_same(e, sig);
}

void Child::release() {
  std::lock_guard lk(mu_);
  released_ = true;
}

Child::~Child() {
  if (guard_status_ >= 0) {
    ::close(guard_status_);
    guard_status_ = -1;
  }
  if (released_) {
    if (wake_[1] >= 0) {
      char b = 1;
      (void)!::write(wake_[1], &b, 1);
    }
    std::vector<int> fds;
    for (Stream* s : {&out_, &err_}) {
      if (s->reader.joinable()) s->reader.join();
      if (s->fd >= 0) fds.push_back(s->fd);
    }
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
    const bool reap = pid_ > 0 && !pid_lost_;
    if (reap || !fds.empty()) {
      try {
        std::thread(drain_and_reap, pid_, reap, fds).detach();
      } catch (const std::system_error&) {  // no thread: left to init once this process ends
        for (int fd : fds) ::close(fd);
      }
    }
    return;
  }
  if (pid_ > 0) {
    kill_tree(SIGKILL);
    if (running()) wait_for(std::chrono::seconds(5));
  }
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  for (Stream* s : {&out_, &err_}) {
    if (s->reader.joinable()) s->reader.join();
    if (s->fd >= 0) ::close(s->fd);
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  // Now the pid may go: a child that did not end even on SIGKILL stays a zombie rather than
  // hold up its owner.
  int status = 0;
  if (pid_ > 0 && !pid_lost_) ::waitpid(pid_, &status, exit_code_ ? 0 : WNOHANG);
}

bool Child::program_ended_locked() {
  GuardRecord r{};
  while (::read(guard_status_, &r, sizeof r) == static_cast<ssize_t>(sizeof r))
    if (r.kind == GuardRecord::Ended) {
      if (WIFEXITED(r.value)) exit_code_ = WEXITSTATUS(r.value);
      else if (WIFSIGNALED(r.value)) exit_code_ = 128 + WTERMSIG(r.value);
      else exit_code_ = -1;
    }
  return exit_code_.has_value();
}

bool Child::exited_locked() {
  if (exit_code_) return true;
  // A guarded child has ended when the program has: the guard may stay for what the program
  // left running, and tells of the program's end first.
  if (guard_status_ >= 0 && program_ended_locked()) return true;
  siginfo_t info{};
  // WNOWAIT: learn the end without reaping, so the pid stays ours until the destructor.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == ECHILD) {  // reaped elsewhere (SIGCHLD ignored): the pid is no longer ours
      exit_code_ = -1;
      pid_lost_ = true;
    }
    return exit_code_.has_value();
  }
  if (info.si_pid != pid_) return false;
  if (guard_status_ >= 0 && program_ended_locked()) return true;
  if (info.si_code == CLD_EXITED) exit_code_ = info.si_status;
  else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) exit_code_ = 128 + info.si_status;
  else exit_code_ = -1;
  return true;
}

bool Child::running() {
  std::lock_guard lk(mu_);
  return !exited_locked();
}

// The child ended; its output counts as collected when the pipes closed, or when nothing is
// left in them nor on its way to the text (a grandchild holds them open).
bool Child::drained_locked() const {
  for (const Stream* s : {&out_, &err_}) {
    if (!s->open) continue;
    int pending = 0;
    if (s->busy || ::ioctl(s->fd, FIONREAD, &pending) != 0 || pending > 0) return false;
  }
  return true;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::unique_lock lk(mu_);
    if (exited_locked()) {
      // Bounded for a grandchild that keeps writing.
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!drained_locked() && std::chrono::steady_clock::now() < give_up)
        cv_.wait_for(lk, std::chrono::milliseconds(5));
      return exit_code_;
    }
    lk.unlock();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::kill_tree(int sig) {
  if (pid_ <= 0) return;
  // The descendants first, while their parent links still lead to them: once a parent dies
  // its children move to init and can no longer be told apart.
  auto below = descendants_of(pid_);
  std::lock_guard lk(mu_);
  // Unreaped, the child keeps its pid, so the group of that id is still its own.
  const bool exited = exited_locked();
  if (!pid_lost_) ::kill(-pid_, sig);
  if (!exited) ::kill(pid_, sig);
  // Every descendant seen: one may call setsid between the look and the group's signal.
  for (const auto& e : below) signal_if_same(e, sig);
}

std::string Child::out() const {
  std::lock_guard lk(mu_);
  return out_.text;
}
std::string Child::err() const {
  std::lock_guard lk(mu_);
  return err_.text;
}
std::uint64_t Child::out_dropped() const {
  std::lock_guard lk(mu_);
  return out_.dropped;
}
std::uint64_t Child::out_dropped_lines() const {
  std::lock_guard lk(mu_);
  return out_.dropped_lines;
}
std::uint64_t Child::err_dropped() const {
  std::lock_guard lk(mu_);
  return err_.dropped;
}

bool Child::wait_output(const std::function<bool(const std::string&, const std::string&)>& pred,
                        std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(out_.text, err_.text); });
}

}  // namespace qyx::proc
