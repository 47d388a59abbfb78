// What a cancelled request had already received, per chat: the answer text and the reasoning,
// kept until the chat's generation task takes them once the turn is over. One process-wide
// map behind one lock, held only for one insert or one removal.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/chat_record.hpp"

namespace qyx::agent {

struct PartialReply {
  std::string text;
  std::string reasoning;
  friend bool operator==(const PartialReply&, const PartialReply&) = default;
};

class PartialReplies {
 public:
  // Replaces an earlier entry of the chat.
  void store(const std::string& chat_id, PartialReply reply);
  // Removes the chat's entry and hands it over; nothing when there is none.
  std::optional<PartialReply> take(const std::string& chat_id);

 private:
  std::mutex mu_;
  std::map<std::string, PartialReply> entries_;
};

// The one map of the process.
PartialReplies& partial_replies();

void store_partial_reply(const std::string& chat_id, std::string text, std::string reasoning);
// The pair (answer text, reasoning text) of the chat, removed from the map.
std::optional<std::pair<std::string, std::string>> remove_chat_registry_entry(const std::string& chat_id);

// A cancelled turn keeps what the model had written: the chat's entry is taken from the map and,
// when its answer text is not blank, appended to `messages` as an "assistant" message.
void keep_interrupted_answer(const std::string& chat_id, std::vector<store::Message>& messages);

}  // namespace qyx::agent
