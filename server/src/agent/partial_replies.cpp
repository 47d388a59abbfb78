#include "agent/partial_replies.hpp"

#include "common/core/strings.hpp"
#include "common/core/time.hpp"

namespace qyx::agent {

void PartialReplies::store(const std::string& chat_id, PartialReply reply) {
  std::lock_guard lk(mu_);
  entries_.insert_or_assign(chat_id, std::move(reply));
}

std::optional<PartialReply> PartialReplies::take(const std::string& chat_id) {
  std::lock_guard lk(mu_);
  auto node = entries_.extract(chat_id);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

PartialReplies& partial_replies() {
  static PartialReplies map;
  return map;
}

void store_partial_reply(const std::string& chat_id, std::string text, std::string reasoning) {
  partial_replies().store(chat_id, PartialReply{std::move(text), std::move(reasoning)});
}

std::optional<std::pair<std::string, std::string>> remove_chat_registry_entry(const std::string& chat_id) {
  auto r = partial_replies().take(chat_id);
  if (!r) return std::nullopt;
  return std::pair{std::move(r->text), std::move(r->reasoning)};
}

void keep_interrupted_answer(const std::string& chat_id, std::vector<store::Message>& messages) {
  auto partial = remove_chat_registry_entry(chat_id);
  if (!partial || core::trim_unicode(partial->first).empty()) return;
  messages.push_back(store::Message{"assistant", std::move(partial->first), core::now_rfc3339(), {}, std::nullopt});
}

}  // namespace qyx::agent
