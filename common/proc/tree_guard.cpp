// The guard between this process and a child whose whole tree must end with this process,
// however it ends (SIGKILL included). The guard is a fork of this process that never execs:
// it becomes the child subreaper of the tree (so a grandchild whose parent died, or that left
// the group with setsid, is still its child), starts the program in its own process group,
// reports to its starter over a status pipe, and watches a pipe whose write end only this
// process holds. When that pipe closes (this process is gone), it kills every process of its
// tree, level by level, and ends. While this process lives it only reaps; it ends with the
// last process of the tree, with the program's own status.
//
// Everything after the fork runs in a copy of a threaded process: only async-signal-safe
// calls, no allocation, all data made before the fork.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/proc/exec_args.hpp"

namespace qyx::proc {

namespace {

bool g_default_guard = false;

// Read end of the pipe whose write end this process alone holds for its whole life (both
// ends close on exec; every guard closes the write end it inherits).
int life_pipe() {
  static int fds[2] = {-1, -1};
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  });
  return fds[0];
}

void put(int fd, GuardRecord::Kind kind, int value) {
  GuardRecord r{kind, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

void on_child(int) {}

// The signals the guard ignores, and the program gets back at their defaults.
constexpr int kIgnored[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU};

// Closes every descriptor but those in keep[0..n) (n small; values may repeat or be -1).
void close_all_but(int* keep, int n) {
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
      const int t = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = t;
    }
  unsigned from = 0;
  for (int i = 0; i < n; ++i) {
    if (keep[i] < 0 || static_cast<unsigned>(keep[i]) < from) continue;
    if (static_cast<unsigned>(keep[i]) > from) ::close_range(from, static_cast<unsigned>(keep[i]) - 1, 0);
    from = static_cast<unsigned>(keep[i]) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// The parent pid in /proc/<pid>/stat, or -1.
pid_t parent_of(const char* pid_text) {
  char path[64] = "/proc/";
  std::size_t n = 6;
  for (const char* c = pid_text; *c && n < sizeof path - 6; ++c) path[n++] = *c;
  std::memcpy(path + n, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return -1;
  buf[got] = 0;
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
  const char* p = nullptr;
  for (const char* c = buf; *c; ++c)
    if (*c == ')') p = c;
  if (!p || !p[1] || !p[2] || !p[3] || !p[4]) return -1;
  p += 4;  // past ") S "
  pid_t ppid = 0;
  for (; *p >= '0' && *p <= '9'; ++p) ppid = ppid * 10 + (*p - '0');
  return ppid;
}

// Sends SIGKILL to every process whose parent is this one; how many it found.
int kill_own_children(pid_t self) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int found = 0;
  alignas(8) char buf[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      struct Entry {
        unsigned long long ino;
        long long off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Entry*>(buf + at);
      at += e->reclen;
      if (e->name[0] < '1' || e->name[0] > '9') continue;
      if (parent_of(e->name) != self) continue;
      pid_t pid = 0;
      for (const char* c = e->name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      ::kill(pid, SIGKILL);
      ++found;
    }
  }
  ::close(dir);
  return found;
}

// This process is gone: every process of the tree is killed, a level at a time (the children
// of a killed process come to the guard), until the guard has no child left.
[[noreturn]] void end_tree(pid_t self) {
  for (;;) {
    kill_own_children(self);
    int st = 0;
    pid_t w;
    while ((w = ::waitpid(-1, &st, 0)) < 0 && errno == EINTR) {
    }
    if (w < 0 && errno == ECHILD) ::_exit(137);
    while (::waitpid(-1, &st, WNOHANG) > 0) {
    }
  }
}

struct Plan {
  const ExecArgs* args;
  const char* cwd;
  bool new_session;
  bool limit_memory;
  rlim_t memory;
  const int* streams;  // for 0, 1, 2: a descriptor, kNullStream or kInheritStream
  int status_w;
  int life_r;
};

[[noreturn]] void run_program(const Plan& p, int exec_w) {
  if (p.new_session) ::setsid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : kIgnored) ::sigaction(s, &dfl, nullptr);
  ::sigaction(SIGCHLD, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  auto fail = [&](int e) {
    [[maybe_unused]] auto n = ::write(exec_w, &e, sizeof e);
    ::_exit(127);
  };
  if (p.limit_memory) {
    const rlimit r{p.memory, p.memory};
    if (::setrlimit(RLIMIT_AS, &r) != 0) fail(errno);
  }
  for (int target = 0; target < 3; ++target) {
    int fd = p.streams[target];
    if (fd == kInheritStream) continue;
    if (fd == kNullStream && (fd = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) fail(errno);
    if (fd == target) ::fcntl(fd, F_SETFD, 0);
    else if (::dup2(fd, target) < 0) fail(errno);
  }
  if (p.cwd && ::chdir(p.cwd) != 0) fail(errno);
  child_close_and_exec(exec_w, p.args->argv.data(), p.args->env());
  fail(errno);
  ::_exit(127);
}

[[noreturn]] void run_guard(const Plan& p) {
  const pid_t self = ::getpid();
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "qyx-job-guard");
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int s : kIgnored) ::sigaction(s, &ign, nullptr);
  struct sigaction chld {};
  chld.sa_handler = on_child;
  ::sigaction(SIGCHLD, &chld, nullptr);
  sigset_t only_child, none;
  sigemptyset(&only_child);
  sigaddset(&only_child, SIGCHLD);
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &only_child, nullptr);
  // The guard's own standard streams go nowhere (it may outlive its starter's output pipes),
  // except those the program inherits.
  for (int target = 0; target < 3; ++target) {
    const bool source = p.streams[0] == target || p.streams[1] == target || p.streams[2] == target;
    if (p.streams[target] == kInheritStream || source) continue;
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0 && null_fd != target) {
      ::dup2(null_fd, target);
      ::close(null_fd);
    }
  }
  int keep[] = {0, 1, 2, p.life_r, p.status_w, p.streams[0], p.streams[1], p.streams[2]};
  close_all_but(keep, 8);

  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    put(p.status_w, GuardRecord::Failed, errno);
    ::_exit(127);
  }
  const pid_t job = ::fork();
  if (job == 0) {
    ::close(exec_pipe[0]);
    ::close(p.life_r);
    ::close(p.status_w);
    if (::getppid() != self) ::_exit(127);
    run_program(p, exec_pipe[1]);
  }
  const int fork_errno = errno;
  ::close(exec_pipe[1]);
  for (int i = 0; i < 3; ++i)
    if (p.streams[i] >= 0) ::close(p.streams[i]);
  if (job < 0) {
    put(p.status_w, GuardRecord::Failed, fork_errno);
    ::_exit(127);
  }
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(exec_pipe[0]);
  if (n > 0) {
    while (::waitpid(job, nullptr, 0) < 0 && errno == EINTR) {
    }
    put(p.status_w, GuardRecord::Failed, exec_errno ? exec_errno : ECHILD);
    ::_exit(127);
  }
  put(p.status_w, GuardRecord::Started, job);

  int job_status = 0;
  for (;;) {
    int st = 0;
    pid_t w;
    while ((w = ::waitpid(-1, &st, WNOHANG)) > 0)
      if (w == job) {
        job_status = st;
        put(p.status_w, GuardRecord::Ended, st);
      }
    if (w < 0 && errno == ECHILD) {
      // The last process of the tree ended: the guard ends as the program did.
      if (WIFSIGNALED(job_status)) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(WTERMSIG(job_status), &dfl, nullptr);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::kill(self, WTERMSIG(job_status));
        ::_exit(128 + WTERMSIG(job_status));
      }
      ::_exit(WIFEXITED(job_status) ? WEXITSTATUS(job_status) : 1);
    }
    pollfd life{p.life_r, POLLIN, 0};
    const int r = ::ppoll(&life, 1, nullptr, &none);
    if (r > 0) end_tree(self);  // this process is gone (its write end closed)
  }
}

}  // namespace

void guard_children_by_default() { g_default_guard = true; }
bool children_guarded_by_default() { return g_default_guard; }

std::expected<GuardedStart, std::string> spawn_guarded(const SpawnOptions& opts, const ExecArgs& args,
                                                       const int streams[3]) {
  const int life_r = life_pipe();
  if (life_r < 0) return std::unexpected(std::string("pipe: ") + std::strerror(EMFILE));
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  const Plan plan{&args,
                  opts.cwd ? opts.cwd->c_str() : nullptr,
                  opts.new_session,
                  opts.address_space_limit.has_value(),
                  static_cast<rlim_t>(opts.address_space_limit.value_or(0)),
                  streams,
                  status[1],
                  life_r};
  const pid_t guard = ::fork();
  if (guard == 0) {
    ::close(status[0]);
    run_guard(plan);
  }
  const int fork_errno = errno;
  ::close(status[1]);
  if (guard < 0) {
    ::close(status[0]);
    return std::unexpected(std::string("fork: ") + std::strerror(fork_errno));
  }
  GuardRecord first{};
  ssize_t n;
  while ((n = ::read(status[0], &first, sizeof first)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof first) && first.kind == GuardRecord::Started) {
    ::fcntl(status[0], F_SETFL, O_NONBLOCK);
    return GuardedStart{guard, first.value, status[0]};
  }
  ::close(status[0]);
  while (::waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
  }
  const int e = n == static_cast<ssize_t>(sizeof first) ? first.value : ECHILD;
  return std::unexpected(std::string(std::strerror(e)));
}

}  // namespace qyx::proc
