// The tasks of the turn machinery: every generation runs on a thread of its own, as does the
// disconnect grace of a turn whose reader left mid-turn, and the checkpoints of all running
// turns on one more (never on the tool calls' blocking pool, which a turn's own tool calls
// need). The threads are the shared pool's, kept a while for the next burst of turns; at the
// end of the process the set asks every task to stop and waits for it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qyx::runner {

class TurnTasks {
 public:
  TurnTasks(const TurnTasks&) = delete;
  TurnTasks& operator=(const TurnTasks&) = delete;
  TurnTasks();
  ~TurnTasks();  // raises every stop token and waits for every task

  // Runs `task` on a thread of its own (raises std::system_error when none can be had); its
  // stop token is raised when the set goes away or stops. After
  // stop_all() a task still runs, with its token raised from the start (a turn then ends at once
  // and saves what it has).
  void spawn(std::function<void(std::stop_token)> task);
  // The server's stop: raises the stop token of every task, running and later ones, and returns
  // at once; wait_idle bounds the wait for them.
  void stop_all();
  // Waits until no task runs; false when the time ran out first.
  bool wait_idle(std::chrono::milliseconds timeout);
  std::size_t running() const;
  // `release` runs on the thread of the last task to end whenever no task is left running,
  // before the heap's free pages go back to the system: it frees what a quiet server need not
  // keep (caches that refill). Set once at start; empty: none.
  void set_idle_release(std::function<void()> release);

 private:
  struct Entry {
    std::stop_source stop;
    bool finished = false;
  };

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::list<Entry> entries_;
  std::size_t running_ = 0;
  std::size_t releasing_ = 0;  // last tasks still running the idle release
  bool stopping_ = false;
  std::function<void()> idle_release_;
};

// The set of the process.
TurnTasks& turn_tasks();

// Sleeps for `d` unless `stop` is raised first; false when it was.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds d);

// A count setting of the turn machinery: decimal digits with at most one leading "+", fitting
// in 64 bits; unset or anything else (blanks, a sign alone, "-", other characters, overflow)
// gives `def`. Read when asked.
std::uint64_t env_count(const char* name, std::uint64_t def);

}  // namespace qyx::runner
