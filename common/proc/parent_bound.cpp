// The start of a child that must not outlive this process, even when it is killed with
// SIGKILL: the kernel's parent-death signal (prctl PR_SET_PDEATHSIG) sends it SIGTERM. That
// signal follows the thread that forked the child, not the process, so every such child is
// forked on one thread kept for the life of the process.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/proc/exec_args.hpp"

namespace qyx::proc {

namespace {

// The thread children bound to this process are forked on: started at the first such child,
// never ended (the object is never destroyed, so no exit handler joins it).
class ForkThread {
 public:
  static ForkThread& get() {
    static ForkThread* t = new ForkThread;
    return *t;
  }

  // Runs `fn` on the thread and waits for it.
  std::expected<pid_t, std::string> run(std::function<std::expected<pid_t, std::string>()> fn) {
    std::packaged_task<std::expected<pid_t, std::string>()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lk(mu_);
      if (!started_) {
        try {
          std::thread([this] { loop(); }).detach();
        } catch (const std::system_error& e) {
          return std::unexpected(std::string("thread: ") + e.what());
        }
        started_ = true;
      }
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !tasks_.empty(); });
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      task();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::expected<pid_t, std::string>()>> tasks_;
  bool started_ = false;
};

// Puts `fd` at `target` in the forked child; the same number only loses its close-on-exec flag.
void place(int fd, int target) {
  if (fd == target) ::fcntl(fd, F_SETFD, 0);
  else ::dup2(fd, target);
}

std::expected<pid_t, std::string> fork_and_exec(const SpawnOptions& opts, const ExecArgs& args, int out_w,
                                                int err_w) {
  // Everything the forked side needs is made here: after fork only async-signal-safe calls.
  char* const* argv = args.argv.data();
  char** env = args.env();
  const char* cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
  const std::optional<rlim_t> limit = opts.address_space_limit ? std::optional<rlim_t>(static_cast<rlim_t>(*opts.address_space_limit)) : std::nullopt;
  const pid_t parent = ::getpid();
  int null_fd = -1, append_fd = -1;
  const bool wants_null = opts.in == Io::Null || (!opts.append_output && (opts.out == Io::Null || opts.err == Io::Null));
  if (wants_null && (null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0)
    return std::unexpected(std::string("/dev/null: ") + std::strerror(errno));
  if (opts.append_output) {
    append_fd = ::open(opts.append_output->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (append_fd < 0) {
      const int e = errno;
      if (null_fd >= 0) ::close(null_fd);
      return std::unexpected(opts.append_output->string() + ": " + std::strerror(e));
    }
  }
  auto close_own = [&] {
    for (int fd : {null_fd, append_fd})
      if (fd >= 0) ::close(fd);
  };
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close_own();
    return std::unexpected(std::string("pipe: ") + std::strerror(e));
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto fail = [&](int e) {
      [[maybe_unused]] auto n = ::write(status_pipe[1], &e, sizeof e);
      ::_exit(127);
    };
    child_own_group_and_signals(opts.new_session);
    ::signal(SIGTERM, SIG_DFL);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    // The parent may have ended before the signal was set: then nothing would ever send it.
    if (::getppid() != parent) ::_exit(127);
    if (limit) {
      const rlimit r{*limit, *limit};
      if (::setrlimit(RLIMIT_AS, &r) != 0) fail(errno);
    }
    if (opts.in == Io::Null) place(null_fd, 0);
    if (append_fd >= 0) {
      place(append_fd, 1);
      ::dup2(1, 2);
    } else {
      for (auto [io, w, target] : {std::tuple{opts.out, out_w, 1}, std::tuple{opts.err, err_w, 2}}) {
        if (io == Io::Pipe) place(w, target);
        else if (io == Io::Null) place(null_fd, target);
      }
    }
    if (cwd && ::chdir(cwd) != 0) fail(errno);
    // Inherited sockets and files stay with this process.
    child_close_and_exec(status_pipe[1], argv, env);
    fail(errno);
  }
  const int fork_errno = errno;
  ::close(status_pipe[1]);
  close_own();
  if (pid < 0) {
    ::close(status_pipe[0]);
    return std::unexpected(std::string("fork: ") + std::strerror(fork_errno));
  }
  int failure = 0;
  ssize_t n;
  while ((n = ::read(status_pipe[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(status_pipe[0]);
  if (n == 0) return pid;  // the exec closed the pipe
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(std::string(std::strerror(failure ? failure : ECHILD)));
}

}  // namespace

std::expected<pid_t, std::string> spawn_bound_to_parent(const SpawnOptions& opts, const ExecArgs& args, int out_w,
                                                        int err_w) {
  return ForkThread::get().run([&] { return fork_and_exec(opts, args, out_w, err_w); });
}

}  // namespace qyx::proc
