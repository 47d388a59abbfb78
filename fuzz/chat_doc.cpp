// The record reader on stored chats of any version: the doc form and the message form. A
// document read back from what the writer made of it is the same chat, and a document cut
// short is never read as a chat.
#include <string>

#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "fuzz/fuzz_check.hpp"
#include "store/chat_record.hpp"

using namespace qyx;

namespace {

// sent_content is read but never written, so a round trip drops it.
void drop_sent(std::vector<store::Message>& ms) {
  for (auto& m : ms) m.sent_content.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto chat = store::parse_chat_doc(text)) {
    drop_sent(chat->messages);
    const std::string doc = store::chat_to_doc(*chat);
    auto again = store::parse_chat_doc(doc);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *chat);
    FUZZ_CHECK(store::chat_to_doc(*again) == doc);
    auto exported = store::parse_chat_doc(store::chat_to_export(*chat));
    FUZZ_CHECK(exported.has_value());
    // A document is one object or array: any text cut before its last byte is incomplete.
    const std::string_view whole = core::trim(text);
    for (std::size_t cut : {whole.size() / 2, whole.size() - 1})
      if (cut < whole.size()) FUZZ_CHECK(!store::parse_chat_doc(whole.substr(0, cut)).has_value());
  }

  if (auto v = core::parse_json(text)) {
    if (auto ms = store::message_from_json_value(*v)) {
      drop_sent(*ms);
      auto again = store::message_from_json_value(store::message_to_json(*ms));
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == *ms);
    }
  }
  return 0;
}
