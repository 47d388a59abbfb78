/*
 * Maps each chat id to the cancel cell of its running generation. A generation enters through
 * reserve, is asked to stop through signal and leaves through remove_if_own, while remove takes
 * the entry out whoever holds it. Entries are told apart by the cell's address, so a generation
 * can recognise that the chat has since passed to another one.
 */
#include "runner/generation_registry.hpp"

namespace qyx::runner {

bool GenerationRegistry::reserve(const std::string& chat_id, std::shared_ptr<rt::CancelCell> cell) {
  std::lock_guard lk(mu_);
  // try_emplace leaves an existing entry untouched, so of two concurrent calls for one free chat
  // exactly one gets true.
  return running_.try_emplace(chat_id, std::move(cell)).second;
}

bool GenerationRegistry::contains(const std::string& chat_id) const {
  std::lock_guard lk(mu_);
  return running_.contains(chat_id);
}

std::set<std::string> GenerationRegistry::chat_ids() const {
  std::lock_guard lk(mu_);
  std::set<std::string> ids;
  for (const auto& [id, cell] : running_) ids.insert(id);
  return ids;
}

bool GenerationRegistry::holds(const std::string& chat_id, const rt::CancelCell* cell) const {
  std::lock_guard lk(mu_);
  auto it = running_.find(chat_id);
  return it != running_.end() && it->second.get() == cell;
}

bool GenerationRegistry::has_other_than(const std::string& chat_id) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, cell] : running_)
    if (id != chat_id) return true;
  return false;
}

bool GenerationRegistry::signal(const std::string& chat_id) {
  std::shared_ptr<rt::CancelCell> cell;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(chat_id);
    if (it == running_.end()) return false;
    // The copied pointer keeps the cell alive once the lock is released, even if the entry is
    // removed meanwhile.
    cell = it->second;
  }
  // Watchers' callbacks run on the signalling thread; they must not run under our lock.
  if (!cell->owner_gone()) cell->cancel();
  // Also true when the owner was gone and nothing was cancelled.
  return true;
}

bool GenerationRegistry::remove_if_own(const std::string& chat_id, const rt::CancelCell* cell) {
  std::lock_guard lk(mu_);
  auto it = running_.find(chat_id);
  if (it == running_.end() || it->second.get() != cell) return false;
  running_.erase(it);
  return true;
}

std::shared_ptr<rt::CancelCell> GenerationRegistry::remove(const std::string& chat_id) {
  std::lock_guard lk(mu_);
  auto it = running_.find(chat_id);
  if (it == running_.end()) return nullptr;
  auto cell = std::move(it->second);
  running_.erase(it);
  return cell;
}

}  // namespace qyx::runner
