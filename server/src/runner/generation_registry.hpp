// Running generations, at most one per chat: the chat id mapped to the cancel cell of its
// generation. The generation holds the cell's CancelOwner for as long as it runs, so a cell
// whose owner is gone belongs to a generation that has ended. One lock, held only for one map
// operation and never across a wait.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/rt/cancel_cell.hpp"

namespace qyx::runner {

class GenerationRegistry {
 public:
  // Registers `cell` for the chat unless a generation is registered already; false then.
  bool reserve(const std::string& chat_id, std::shared_ptr<rt::CancelCell> cell);
  bool contains(const std::string& chat_id) const;
  // The ids of every registered chat, copied under one hold of the lock.
  std::set<std::string> chat_ids() const;
  // Whether the chat's entry is this cell (a generation asks whether it is still the chat's).
  bool holds(const std::string& chat_id, const rt::CancelCell* cell) const;
  // Whether a generation of any other chat is registered.
  bool has_other_than(const std::string& chat_id) const;

  // Sets the registered cell's flag, unless its generation has ended already. False when no
  // entry was found.
  bool signal(const std::string& chat_id);

  // Removes the chat's entry only when it is this cell: a generation never takes away the
  // entry of a newer one registered after an unlock.
  bool remove_if_own(const std::string& chat_id, const rt::CancelCell* cell);
  // Removes whatever is registered for the chat (unlock); the removed cell, or null.
  std::shared_ptr<rt::CancelCell> remove(const std::string& chat_id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<rt::CancelCell>> running_;
};

using GenerationRegistryPtr = std::shared_ptr<GenerationRegistry>;

}  // namespace qyx::runner
