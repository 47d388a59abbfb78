#include "mcp/child_registry.hpp"

#include <signal.h>

#include <map>
#include <mutex>

#include "common/proc/process.hpp"

namespace qyx::client::mcp {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::uint32_t, proc::Child*> children;
  CancelMark cancels = 0;  // how many cancels have run
};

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
  if (since && r.cancels != *since) {
    end_tree(pid, child);
    return false;
  }
  r.children.emplace(pid, child);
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
  for (auto& [pid, child] : r.children) end_tree(pid, child);
  r.children.clear();
  ++r.cancels;
  return n;
}

}  // namespace qyx::client::mcp
