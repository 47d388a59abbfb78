// What a cancelled request had already received, per chat and generation: the answer text and
// the reasoning, kept until that generation's task takes them once the turn is over. The
// generation is told apart by its cancel cell (the one the generation registry holds), so after
// an unlock a newer generation of the chat never takes an older one's answer, nor the other
// way round. One process-wide map behind one lock, held only for one insert or one removal.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/rt/cancel_cell.hpp"
#include "store/chat_record.hpp"

namespace qyx::agent {

struct PartialReply {
  std::string text;
  std::string reasoning;
  friend bool operator==(const PartialReply&, const PartialReply&) = default;
};

class PartialReplies {
 public:
  // Replaces an earlier entry of the same chat and generation; entries of the chat whose
  // generation has ended (its cell is gone) are dropped, since nobody can take them any more.
  void store(const std::string& chat_id, const std::shared_ptr<rt::CancelCell>& generation, PartialReply reply);
  // Removes the entry of the chat and generation and hands it over; nothing when there is none.
  std::optional<PartialReply> take(const std::string& chat_id, const rt::CancelCell* generation);
  // Entries held right now.
  std::size_t size() const;

 private:
  struct Entry {
    std::weak_ptr<rt::CancelCell> generation;
    PartialReply reply;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, const rt::CancelCell*>, Entry> entries_;
};

// The one map of the process.
PartialReplies& partial_replies();

void store_partial_reply(const std::string& chat_id, const std::shared_ptr<rt::CancelCell>& generation,
                         std::string text, std::string reasoning);
// The pair (answer text, reasoning text) of the chat's generation, removed from the map.
std::optional<std::pair<std::string, std::string>> remove_chat_registry_entry(const std::string& chat_id,
                                                                              const rt::CancelCell* generation);

// A cancelled turn keeps what the model had written: the entry of the chat's generation is taken
// from the map and, when its answer text is not blank, appended to `messages` as an "assistant"
// message.
void keep_interrupted_answer(const std::string& chat_id, const rt::CancelCell* generation,
                             std::vector<store::Message>& messages);

}  // namespace qyx::agent
