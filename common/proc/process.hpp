// Child processes: started in their own process group (so the whole tree can be ended), with
// optional pipes for their output, collected on background threads.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qyx::proc {

enum class Io { Inherit, Null, Pipe };

struct SpawnOptions {
  std::vector<std::string> argv;             // argv[0] is the program (searched on PATH when it has no '/')
  std::optional<std::map<std::string, std::string>> env;  // whole environment; nothing = inherit
  std::optional<std::filesystem::path> cwd;
  Io in = Io::Null, out = Io::Pipe, err = Io::Pipe;
};

// The current environment as a map, to change a few entries before a spawn.
std::map<std::string, std::string> current_environment();

class Child {
 public:
  static std::expected<std::unique_ptr<Child>, std::string> spawn(const SpawnOptions& opts);
  ~Child();  // ends the process tree when it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Exit code (128 + signal number for a signal), or nothing when it did not end in time. Once
  // it has ended, what it wrote is collected too (unless a grandchild keeps the pipes open).
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();
  void kill_tree(int sig = 9);

  std::string out() const;
  std::string err() const;
  // Waits until pred(stdout text, stderr text) holds or the time runs out.
  bool wait_output(const std::function<bool(const std::string&, const std::string&)>& pred,
                   std::chrono::milliseconds timeout);

 private:
  Child() = default;
  void reap_locked(int status);
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int open_readers_ = 0;  // pipes not yet at end of file
  std::jthread out_reader_, err_reader_;
};

}  // namespace qyx::proc
