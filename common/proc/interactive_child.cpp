/*
 * Runs a child whose standard input and output are driven step by step: spawn connects a socket
 * and a pipe, write sends input, and read_line and read_bytes take output from one shared buffer
 * that fill tops up from the pipe. Reads wait only up to the caller's deadline, and only when the
 * buffer cannot answer already. The child ends through kill, which wait_exit and the destructor
 * also use, so reaping happens in one place and the exit code is kept for later calls.
 */
#include "common/proc/interactive_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/core/strings.hpp"
#include "common/proc/exec_args.hpp"

namespace qyx::proc {

namespace {

// Follows the shell's convention: exit status 3 gives 3, and a death by SIGKILL (9) gives 128 + 9
// = 137.
int code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

ReadFailure too_long(std::size_t cap) {
  return ReadFailure{ReadFailure::Kind::TooLong, "output line longer than " + std::to_string(cap) + " bytes"};
}

}  // namespace

std::expected<std::unique_ptr<InteractiveChild>, std::string> InteractiveChild::spawn(const InteractiveOptions& opts) {
  if (opts.argv.empty()) return std::unexpected("spawn: empty command line");
  // Standard input is a socket so that writing to a child that went away fails with EPIPE
  // (MSG_NOSIGNAL) instead of raising SIGPIPE in the whole program.
  int in_pair[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return std::unexpected(std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in_pair[0]);
    ::close(in_pair[1]);
    return std::unexpected(std::strerror(e));
  }
  ::shutdown(in_pair[0], SHUT_RD);
  // Hands this side's two descriptors to the new object, which closes them from then on. It is
  // called only after a successful start; the failure paths close them by hand.
  auto adopt = [&](pid_t pid) {
    std::unique_ptr<InteractiveChild> c(new InteractiveChild());
    c->pid_ = pid;
    c->in_ = in_pair[0];
    c->out_ = out_pipe[0];
    c->max_line_ = opts.max_line;
    return c;
  };
  // With a guard, the pid kept is the guard's, not the program's, so kill and wait_exit act on the
  // guard.
  if (opts.tree_guard || children_guarded_by_default()) {
    SpawnOptions so;
    so.argv = opts.argv;
    so.env = opts.env;
    so.cwd = opts.cwd;
    const ExecArgs args = exec_args(so);
    const int streams[3] = {in_pair[1], out_pipe[1], opts.err == Io::Inherit ? kInheritStream : kNullStream};
    auto started = spawn_guarded(so, args, streams);
    ::close(in_pair[1]);
    ::close(out_pipe[1]);
    if (!started) {
      ::close(in_pair[0]);
      ::close(out_pipe[0]);
      return std::unexpected(started.error());
    }
    // The guard ends as the program does once the program's tree is gone; its records are not
    // needed here.
    ::close(started->status_fd);
    return adopt(started->guard);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pair[1], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  if (opts.err == Io::Null) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
  // File actions run in the order added: closing from 3 up must come last, since the dup2 and
  // chdir steps come before it and the dup2 sources may be among those descriptors.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new process group whose id is its own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  // Ignored and blocked signals survive an exec, so SIGPIPE goes back to its default and the mask
  // is emptied; otherwise a child could inherit a blocked SIGTERM.
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  SpawnOptions so;
  so.argv = opts.argv;
  so.env = opts.env;
  const ExecArgs args = exec_args(so);
  pid_t pid = -1;
  const bool search = opts.argv[0].find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, args.argv[0], &fa, &attr, args.argv.data(), args.env())
                        : posix_spawn(&pid, args.argv[0], &fa, &attr, args.argv.data(), args.env());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in_pair[1]);
  ::close(out_pipe[1]);
  // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) {
    ::close(in_pair[0]);
    ::close(out_pipe[0]);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return adopt(pid);
}

InteractiveChild::~InteractiveChild() {
  kill();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::expected<void, std::string> InteractiveChild::write(std::string_view data) {
  if (in_ < 0) return std::unexpected(std::string("standard input is closed"));
  // send may take only part of the data, so the rest is sent in further rounds. It has no deadline
  // and blocks while the socket's buffer is full.
  while (!data.empty()) {
    const ssize_t n = ::send(in_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The child reads end of input once it has taken what was sent. A second call does nothing, and a
// later write is refused.
void InteractiveChild::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::expected<std::optional<std::string>, ReadFailure> InteractiveChild::read_line(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // scanned_ marks the part already searched. With "abc" scanned and "d\nef" arriving, the
    // search starts at 3, finds the newline at 4, returns "abcd" and keeps "ef".
    if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
      // The long line is not taken out of the buffer, so calling again gives the same failure.
      if (nl > max_line_) return std::unexpected(too_long(max_line_));
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      // The line has already left the buffer, so after this failure the next call goes on with the
      // following one.
      if (!core::is_valid_utf8(line))
        return std::unexpected(ReadFailure{ReadFailure::Kind::InvalidUtf8, "output line is not UTF-8"});
      return line;
    }
    scanned_ = buf_.size();
    // Stops an endless line from growing the buffer without limit: with a maximum of 4, "abcd" may
    // still wait for its newline, but "abcde" fails.
    if (buf_.size() > max_line_) return std::unexpected(too_long(max_line_));
    // A last line without a newline is still returned; the call after it gives the empty optional
    // that marks the end.
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>{};
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!core::is_valid_utf8(line))
        return std::unexpected(ReadFailure{ReadFailure::Kind::InvalidUtf8, "output line is not UTF-8"});
      return line;
    }
    if (auto filled = fill(deadline); !filled) return std::unexpected(filled.error());
  }
}

std::expected<std::optional<std::string>, ReadFailure> InteractiveChild::read_bytes(
    std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buf_.size() < n) {
    // Output ended short of n bytes: the remainder stays buffered, where read_line can still fetch
    // it.
    if (eof_) return std::optional<std::string>{};
    if (auto filled = fill(deadline); !filled) return std::unexpected(filled.error());
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  // Positions have shifted and the bytes left may hold a newline, so the next line search starts
  // afresh.
  scanned_ = 0;
  return out;
}

std::expected<void, ReadFailure> InteractiveChild::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.4 ms left becomes a 1 ms poll instead of an early timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(ReadFailure{ReadFailure::Kind::Timeout, "read timed out"});
    pollfd p{out_, POLLIN, 0};
    // The cap keeps the value within an int. A poll that runs out goes round to the deadline
    // check, so 150 s is waited as 60, 60 and 30.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{ReadFailure::Kind::Io, std::strerror(errno)});
    }
    if (rc == 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(ReadFailure{ReadFailure::Kind::Io, std::strerror(errno)});
    }
    if (n == 0)
      eof_ = true;
    else
      buf_.append(chunk, static_cast<std::size_t>(n));
    return {};
  }
}

void InteractiveChild::kill() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (reaped_ || pid_ <= 0) return;
  kill_process_tree(pid_, SIGKILL);
  int status = 0;
  // A child that had already ended keeps its own status here, since the signal cannot change it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_code_ = code_of(status);
  reaped_ = true;
}

std::optional<int> InteractiveChild::wait_exit(std::chrono::milliseconds timeout) {
  if (reaped_) return exit_code_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Polls with pauses of 1, 2, 4 ms and so on up to 50. Even a zero timeout looks once, and
  // running out of time leaves the child running.
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    // Seen ended but not reaped yet, so its group id still names nobody else.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      // Ends what is left of the tree before the pid is given up, then reaps and records the code.
      kill();
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace qyx::proc
