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
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_child_pid(std::uint32_t pid, proc::Child* child) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.children.emplace(pid, child);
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
  for (auto& [pid, child] : r.children) {
    if (child) child->kill_tree(SIGKILL);
    else taskkill_tree(pid);
  }
  r.children.clear();
  return n;
}

}  // namespace qyx::client::mcp
