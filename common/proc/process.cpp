#include "common/proc/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qyx::proc {

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

std::expected<std::unique_ptr<Child>, std::string> Child::spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return std::unexpected("spawn: empty command line");
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if (opts.out == Io::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  if (opts.err == Io::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    close_all();
    return std::unexpected(std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](Io io, int target, int pipe_w, int oflag) {
    if (io == Io::Pipe) posix_spawn_file_actions_adddup2(&fa, pipe_w, target);
    else if (io == Io::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", oflag, 0);
  };
  wire(opts.in, 0, -1, O_RDONLY);
  wire(opts.out, 1, out_pipe[1], O_WRONLY);
  wire(opts.err, 2, err_pipe[1], O_WRONLY);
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (opts.env) {
    for (auto& [k, v] : *opts.env) env_store.push_back(k + "=" + v);
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  bool search = opts.argv[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), opts.env ? envp.data() : environ)
                  : posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), opts.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (out_pipe[1] >= 0) { ::close(out_pipe[1]); out_pipe[1] = -1; }
  if (err_pipe[1] >= 0) { ::close(err_pipe[1]); err_pipe[1] = -1; }
  if (rc != 0) {
    close_all();
    return std::unexpected(std::string("spawn ") + opts.argv[0] + ": " + std::strerror(rc));
  }
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  auto reader = [raw = c.get()](int fd, std::string Child::*buf) {
    char tmp[8192];
    for (;;) {
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(raw->mu_);
      (raw->*buf).append(tmp, static_cast<std::size_t>(n));
      raw->cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lk(raw->mu_);
    --raw->open_readers_;
    raw->cv_.notify_all();
  };
  c->open_readers_ = (out_pipe[0] >= 0) + (err_pipe[0] >= 0);
  if (out_pipe[0] >= 0) c->out_reader_ = std::jthread(reader, out_pipe[0], &Child::out_);
  if (err_pipe[0] >= 0) c->err_reader_ = std::jthread(reader, err_pipe[0], &Child::err_);
  return c;
}

Child::~Child() {
  if (running()) {
    kill_tree(SIGKILL);
    wait_for(std::chrono::seconds(5));
  }
  // Grandchildren may keep the pipes open; the group kill above ends them too.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Child::reap_locked(int status) {
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) exit_code_ = 128 + WTERMSIG(status);
  else exit_code_ = -1;
}

bool Child::running() {
  std::lock_guard lk(mu_);
  if (exit_code_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reap_locked(status);
    return false;
  }
  return r == 0;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!running()) {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(2), [&] { return open_readers_ == 0; });
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::kill_tree(int sig) {
  if (pid_ > 0) {
    ::kill(-pid_, sig);
    ::kill(pid_, sig);
  }
}

std::string Child::out() const {
  std::lock_guard lk(mu_);
  return out_;
}
std::string Child::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool Child::wait_output(const std::function<bool(const std::string&, const std::string&)>& pred,
                        std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(out_, err_); });
}

}  // namespace qyx::proc
