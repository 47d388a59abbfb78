// The client's set of running child processes: what the cancel job ends all at once. The
// process runner registers each child while it waits for it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qyx::proc {
class Child;
}

namespace qyx::client::mcp {

// Adds the id to the set (once). With `child`, the tree is ended through it, so the kill never
// reaches a process that took over the id: the owner must unregister before it drops `child`.
void register_child_pid(std::uint32_t pid, proc::Child* child = nullptr);
// Removes the id when it is there. Once it returns, kill_all_children no longer touches it.
void unregister_child_pid(std::uint32_t pid);

// Ends the process, its process group and every descendant found through /proc (also those
// that left the group). For an id of this process's own unreaped child only. Never fails.
void taskkill_tree(std::uint32_t pid);

// Takes every registered child out of the set and ends its tree; the number it ended.
std::size_t kill_all_children();

}  // namespace qyx::client::mcp
