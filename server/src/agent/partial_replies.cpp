/*
 * Passes a cut-off answer from the code that stores it to the code that ends the turn.
 * store_partial_reply files it under the chat and the address of the cancel cell;
 * keep_interrupted_answer later removes it and appends its text to the message list. Both sides
 * must name the same generation, since another pointer finds nothing.
 */
#include "agent/partial_replies.hpp"

#include "common/core/strings.hpp"
#include "common/core/time.hpp"

namespace qyx::agent {

void PartialReplies::store(const std::string& chat_id, const std::shared_ptr<rt::CancelCell>& generation,
                           PartialReply reply) {
  std::lock_guard lk(mu_);
  // Keys sort by chat first, so the chat's entries lie together and the loop ends at the next
  // chat; erase returns the following iterator, which keeps the walk valid.
  for (auto it = entries_.lower_bound({chat_id, nullptr}); it != entries_.end() && it->first.first == chat_id;)
    it = it->second.generation.expired() ? entries_.erase(it) : std::next(it);
  entries_.insert_or_assign({chat_id, generation.get()}, Entry{generation, std::move(reply)});
}

std::optional<PartialReply> PartialReplies::take(const std::string& chat_id, const rt::CancelCell* generation) {
  std::lock_guard lk(mu_);
  auto node = entries_.extract({chat_id, generation});
  if (!node) return std::nullopt;
  return std::move(node.mapped().reply);
}

std::size_t PartialReplies::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

PartialReplies& partial_replies() {
  static PartialReplies map;
  return map;
}

void store_partial_reply(const std::string& chat_id, const std::shared_ptr<rt::CancelCell>& generation,
                         std::string text, std::string reasoning) {
  partial_replies().store(chat_id, generation, PartialReply{std::move(text), std::move(reasoning)});
}

std::optional<std::pair<std::string, std::string>> remove_chat_registry_entry(const std::string& chat_id,
                                                                              const rt::CancelCell* generation) {
  auto r = partial_replies().take(chat_id, generation);
  if (!r) return std::nullopt;
  return std::pair{std::move(r->text), std::move(r->reasoning)};
}

void keep_interrupted_answer(const std::string& chat_id, const rt::CancelCell* generation,
                             std::vector<store::Message>& messages) {
  auto partial = remove_chat_registry_entry(chat_id, generation);
  // The trim serves only the test, so the message keeps its own white space. The reasoning is
  // dropped either way.
  if (!partial || core::trim_unicode(partial->first).empty()) return;
  messages.push_back(store::Message{"assistant", std::move(partial->first), core::now_rfc3339(), {}, std::nullopt});
}

}  // namespace qyx::agent
