// The client's set of running child processes: what the cancel job ends all at once. The
// process runner registers each child while it waits for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qyx::proc {
class Child;
}

namespace qyx::client::mcp {

// A place in the sequence of cancels. A job takes one before it starts its child, so a cancel
// that comes while the child is being started still reaches it.
using CancelMark = std::uint64_t;
CancelMark cancel_mark();

// Adds the id to the set (once). With `child`, the tree is ended through it, so the kill never
// reaches a process that took over the id: the owner must unregister before it drops `child`.
// With `since`, a cancel that came after that mark was taken ends the tree at once instead,
// and the id is not added; the answer is false then. The same holds for a child of a job
// (JobScope) that was cancelled already.
bool register_child_pid(std::uint32_t pid, proc::Child* child = nullptr, std::optional<CancelMark> since = std::nullopt);
// Removes the id when it is there. Once it returns, kill_all_children no longer touches it.
void unregister_child_pid(std::uint32_t pid);

// Ends the process, its process group and every descendant found through /proc (also those
// that left the group). For an id of this process's own unreaped child only. Never fails.
void taskkill_tree(std::uint32_t pid);

// Takes every registered child out of the set and ends its tree; the number it ended. Also
// marks the cancel, for the children registered after it by jobs already started.
std::size_t kill_all_children();

// The hub's job the calling thread runs while this lives: every child the thread registers
// belongs to it, so a cancel of that one job ends them and nothing else.
class JobScope {
 public:
  explicit JobScope(std::string job_id);
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  std::string id_;
  std::string outer_;
};

// Ends the trees of the children of the job and marks it cancelled, so a child it registers
// later ends at once; the number ended. The mark goes when the job's scope ends.
std::size_t kill_job_children(const std::string& job_id);
// Whether the calling thread's job was cancelled.
bool current_job_cancelled();

}  // namespace qyx::client::mcp
