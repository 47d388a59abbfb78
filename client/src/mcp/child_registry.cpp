/*
 * Ends child processes on behalf of other threads through one process-wide map from process id to
 * child and job, guarded by a single mutex. A starter takes a mark, starts its child and registers
 * it with that mark; the check and the kills share the lock, so a cancel finds the child in the
 * map or is noticed at registration. Which job a child belongs to comes from a thread-local name
 * that JobScope sets.
 */
#include "mcp/child_registry.hpp"

#include <signal.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/proc/process.hpp"

namespace qyx::client::mcp {

namespace {

struct Entry {
  proc::Child* child = nullptr;
  std::string job;  // the hub's job that started it; "" outside one
};

struct Registry {
  std::mutex mu;
  std::map<std::uint32_t, Entry> children;
  CancelMark cancels = 0;  // how many cancels have run
  std::set<std::string> cancelled_jobs;
};

thread_local std::string current_job;

Registry& registry() {
  static Registry r;
  return r;
}

void end_tree(std::uint32_t pid, proc::Child* child) {
  if (child) child->kill_tree(SIGKILL);
  else taskkill_tree(pid);
}

}  // namespace

CancelMark cancel_mark() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.cancels;
}

bool register_child_pid(std::uint32_t pid, proc::Child* child, std::optional<CancelMark> since) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // With mark 3 taken and one cancel since, cancels is 4, so the new child is ended here.
  if ((since && r.cancels != *since) || (!current_job.empty() && r.cancelled_jobs.contains(current_job))) {
    end_tree(pid, child);
    return false;
  }
  // An id already present keeps its first child and job.
  r.children.emplace(pid, Entry{child, current_job});
  return true;
}

void unregister_child_pid(std::uint32_t pid) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.children.erase(pid);
}

void taskkill_tree(std::uint32_t pid) { proc::kill_process_tree(static_cast<pid_t>(pid), SIGKILL); }

std::size_t kill_all_children() {
  auto& r = registry();
  // The kills run under the lock: an owner that unregisters meanwhile waits, so its child is
  // still unreaped (its id still its own) while it is signalled.
  std::lock_guard lk(r.mu);
  const std::size_t n = r.children.size();
  for (auto& [pid, e] : r.children) end_tree(pid, e.child);
  r.children.clear();
  ++r.cancels;
  return n;
}

// id_ is declared before outer_, so it is already filled when it is copied into current_job.
JobScope::JobScope(std::string job_id) : id_(std::move(job_id)), outer_(std::exchange(current_job, id_)) {}

JobScope::~JobScope() {
  current_job = std::move(outer_);
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.cancelled_jobs.erase(id_);
}

std::size_t kill_job_children(const std::string& job_id) {
  // Children outside a job carry "", so an empty id would match them all.
  if (job_id.empty()) return 0;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.cancelled_jobs.insert(job_id);
  std::size_t n = 0;
  for (auto it = r.children.begin(); it != r.children.end();) {
    if (it->second.job != job_id) {
      ++it;
      continue;
    }
    end_tree(it->first, it->second.child);
    it = r.children.erase(it);
    ++n;
  }
  return n;
}

bool current_job_cancelled() {
  if (current_job.empty()) return false;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.cancelled_jobs.contains(current_job);
}

}  // namespace qyx::client::mcp
