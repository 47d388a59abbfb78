// The detached start: a double fork, so the program is nobody's child here and needs no reaping.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/proc/exec_args.hpp"
#include "common/proc/process.hpp"

namespace qyx::proc {

namespace {

// What the forked side reports through the status pipe: the program's pid, then, only when
// the exec failed, its errno.
struct Report {
  int kind;  // 0: pid, 1: errno of a step that failed
  int value;
};

void report(int fd, int kind, int value) {
  Report r{kind, value};
  [[maybe_unused]] auto n = ::write(fd, &r, sizeof r);
}

}  // namespace

std::expected<pid_t, std::string> spawn_detached(const SpawnOptions& opts) {
  if (opts.argv.empty()) return std::unexpected("spawn: empty command line");
  // Everything the forked side needs is made here: after fork only async-signal-safe calls.
  const ExecArgs args = exec_args(opts);
  char* const* argv = args.argv.data();
  char** env = args.env();
  int out_fd = -1;
  if (opts.append_output) {
    out_fd = ::open(opts.append_output->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out_fd < 0) return std::unexpected("open " + opts.append_output->string() + ": " + std::strerror(errno));
  }
  const char* cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    if (out_fd >= 0) ::close(out_fd);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t mid = ::fork();
  if (mid == 0) {
    ::close(status_pipe[0]);
    const pid_t prog = ::fork();
    if (prog != 0) {
      if (prog < 0) report(status_pipe[1], 1, errno);
      else report(status_pipe[1], 0, prog);
      ::_exit(0);
    }
    child_own_group_and_signals(opts.new_session);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (opts.in != Io::Inherit && null_fd >= 0) ::dup2(null_fd, 0);
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
    } else {
      // Nobody reads a pipe of a detached program: a piped stream goes to /dev/null.
      if (opts.out != Io::Inherit && null_fd >= 0) ::dup2(null_fd, 1);
      if (opts.err != Io::Inherit && null_fd >= 0) ::dup2(null_fd, 2);
    }
    if (cwd && ::chdir(cwd) != 0) {
      report(status_pipe[1], 1, errno);
      ::_exit(127);
    }
    // Inherited sockets and files stay with the starter.
    child_close_and_exec(status_pipe[1], argv, env);
    report(status_pipe[1], 1, errno);
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  if (out_fd >= 0) ::close(out_fd);
  if (mid < 0) {
    int e = errno;
    ::close(status_pipe[0]);
    return std::unexpected(std::string("fork: ") + std::strerror(e));
  }
  while (::waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = -1;
  int failure = 0;
  Report r{};
  for (;;) {
    ssize_t n = ::read(status_pipe[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == 0) pid = r.value;
    else failure = r.value;
  }
  ::close(status_pipe[0]);
  if (failure != 0 || pid <= 0)
    return std::unexpected("spawn " + opts.argv[0] + ": " + std::strerror(failure ? failure : ECHILD));
  return pid;
}

}  // namespace qyx::proc
