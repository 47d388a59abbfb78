// Child processes: started in their own process group (so the whole tree can be ended), with
// optional pipes for their output, collected on background threads up to a cap.
//
// The child is not reaped before its owner goes: until then its pid (and so its process group
// id) cannot be given to another process, so signalling the tree never reaches a stranger.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
  // Bytes kept of each piped stream; what comes after is read, counted and dropped.
  std::size_t output_cap = 16 * 1024 * 1024;
  // When set, standard output and standard error both go to the end of this file (created
  // 0600 when missing, opened O_APPEND, so lines written after the parent is gone still land at
  // the end); `out` and `err` are then not used.
  std::optional<std::filesystem::path> append_output;
  // The child leads a session of its own (setsid) instead of a process group in ours: no
  // terminal signal of ours reaches it.
  bool new_session = false;
  // The child is sent SIGTERM when this process ends, however it ends (SIGKILL included):
  // for a helper that is no use without it. Child::spawn only.
  bool end_with_parent = false;
  // The child's address space is limited to this many bytes (RLIMIT_AS), so a program handed
  // hostile input (a converter given a zip bomb) fails on its own instead of taking the
  // machine's memory. Such a child is also ended with this process, as end_with_parent says.
  std::optional<std::uint64_t> address_space_limit;
  // The child and every process it starts (its descendants, also those in groups or sessions
  // of their own) end when this process ends, however it ends: the child runs under a guard
  // process of its own that kills the tree then. Also the default after
  // guard_children_by_default().
  bool tree_guard = false;
};

// From now on every child that Child::spawn and InteractiveChild::spawn start has a tree guard
// (SpawnOptions::tree_guard): for a program whose children are the user's jobs.
void guard_children_by_default();

// The current environment as a map, to change a few entries before a spawn.
std::map<std::string, std::string> current_environment();

// Signals the process group `pid`, the process and every descendant found through /proc by
// parent links. Only for a child of this process not yet reaped: any other id may have been
// given to a stranger by now.
void kill_process_tree(pid_t pid, int sig = 9);

class Child {
 public:
  static std::expected<std::unique_ptr<Child>, std::string> spawn(const SpawnOptions& opts);
  // Ends what is left of the process tree (the child, its group, the descendants it has), then
  // reaps the child. Returns at once when nothing is left, even if a grandchild that escaped
  // holds the pipes open.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Exit code (128 + signal number for a signal), or nothing when it did not end in time. Once
  // it has ended, what it wrote is collected too: until the pipes close, or, when a grandchild
  // keeps them open, until they have been drained (within about 2 s at most).
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();
  // Signals the child's process group, the child while it runs, and every descendant found
  // through /proc by parent links (also those that left the group, such as `setsid` ones).
  void kill_tree(int sig = 9);
  // Lets the process run on after its owner goes: the destructor neither signals nor waits for
  // it; its output is read and dropped until the pipes close (so a write never fails on a closed
  // pipe), and it is reaped when it ends, by a thread of its own.
  void release();

  std::string out() const;
  std::string err() const;
  // Bytes dropped past the output cap, and the line breaks among them.
  std::uint64_t out_dropped() const;
  std::uint64_t err_dropped() const;
  std::uint64_t out_dropped_lines() const;
  // Waits until pred(stdout text, stderr text) holds or the time runs out.
  bool wait_output(const std::function<bool(const std::string&, const std::string&)>& pred,
                   std::chrono::milliseconds timeout);

 private:
  struct Stream {
    int fd = -1;  // the read end; closed by the destructor
    std::string text;
    std::uint64_t dropped = 0;
    std::uint64_t dropped_lines = 0;
    bool open = false;  // not yet at end of file
    bool busy = false;  // a read is under way
    std::thread reader;
  };
  Child() = default;
  // The owner of a started child and the read ends of its pipes (-1: not piped).
  static std::unique_ptr<Child> adopt(pid_t pid, std::size_t cap, int out_r, int err_r);
  static std::expected<std::unique_ptr<Child>, std::string> spawn_with_guard(const SpawnOptions& opts);
  // A guarded child: reads the guard's records; true once the program's end is known.
  bool program_ended_locked();
  bool exited_locked();
  void read_loop(Stream& s);
  bool drained_locked() const;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;  // known once it exited; the child is reaped only at the end
  bool pid_lost_ = false;          // something else reaped it
  bool released_ = false;
  int guard_status_ = -1;  // a guarded child: the guard's status pipe (pid_ is the guard's)
  std::size_t cap_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Stream out_, err_;
  int wake_[2] = {-1, -1};  // written by the destructor to end the readers
};

// Starts a program that outlives its starter: no Child owns it, nothing ends its tree, and it
// is never left a zombie here (an intermediate process exits at once, so the program's parent
// becomes the system's reaper). The program's pid, or the error when it could not be started
// (exec failure included).
std::expected<pid_t, std::string> spawn_detached(const SpawnOptions& opts);

}  // namespace qyx::proc
