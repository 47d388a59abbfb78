// A child process spoken to line by line: its standard input written (and closed) by its
// owner, its standard output read one line at a time with a deadline and a line cap. For the
// MCP servers and language servers the programs talk to. The child leads a process group of
// its own; killing it (or dropping the owner) ends that group and every descendant, and reaps
// the child. Not thread-safe: one owner writes and reads.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/proc/process.hpp"

namespace qyx::proc {

struct InteractiveOptions {
  std::vector<std::string> argv;  // argv[0] searched on PATH when it has no '/'
  std::optional<std::map<std::string, std::string>> env;  // nothing = inherit
  std::optional<std::filesystem::path> cwd;
  Io err = Io::Null;  // Inherit or Null; a pipe nobody read would stall the child
  std::size_t max_line = 16ull * 1024 * 1024;
  bool tree_guard = false;  // as SpawnOptions::tree_guard says
};

struct ReadFailure {
  enum class Kind { Timeout, TooLong, InvalidUtf8, Io } kind;
  std::string text;
};

class InteractiveChild {
 public:
  static std::expected<std::unique_ptr<InteractiveChild>, std::string> spawn(const InteractiveOptions& opts);
  ~InteractiveChild();
  InteractiveChild(const InteractiveChild&) = delete;
  InteractiveChild& operator=(const InteractiveChild&) = delete;

  pid_t pid() const { return pid_; }
  // Writes all of `data`; a child that closed its input is a failure, never a signal.
  std::expected<void, std::string> write(std::string_view data);
  void close_input();
  // The next line without its "\n" (a "\r" before it is kept), or nothing at the end of the
  // output. Fails when the deadline passes first, when a line grows past the cap, or when the
  // line is not UTF-8.
  std::expected<std::optional<std::string>, ReadFailure> read_line(std::chrono::steady_clock::time_point deadline);
  // Exactly `n` bytes, taken after what earlier reads consumed (for bodies framed by a byte
  // count), or nothing when the output ends first. Fails when the deadline passes first.
  std::expected<std::optional<std::string>, ReadFailure> read_bytes(std::size_t n,
                                                                    std::chrono::steady_clock::time_point deadline);
  // Ends the process group and every descendant, then reaps the child. Idempotent.
  void kill();
  // The exit code (128 + signal) once the child was reaped by kill() or wait_exit().
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  InteractiveChild() = default;
  // Waits for output until the deadline and appends it to buf_ (or sets eof_).
  std::expected<void, ReadFailure> fill(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> exit_code_;
  int in_ = -1, out_ = -1;
  std::size_t max_line_ = 0;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace qyx::proc
