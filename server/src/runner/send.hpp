// A send request turned into one running generation: the refusals, the user's message and the
// chat's title, the plan, the registration (at most one generation per chat, reserved
// atomically), the `config` event, the disconnect watch and the generation task. The reply
// stream starts only when all of that is done.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/net/json_body.hpp"
#include "llm/turn_event.hpp"
#include "runner/generation.hpp"

namespace qyx::runner {

struct SendReq {
  std::string message;  // as sent, not trimmed
  std::vector<std::string> images;
  std::vector<std::string> skills;
  bool regen = false;
  std::optional<std::string> system;
};

inline constexpr std::size_t kTitleChars = 48;

// The receiving end of the turn's event stream, or the refusal: 404 "chat not found", 409
// "generation already running in this chat", 400 "empty message" / "nothing to regenerate",
// 500 with the store's error when the user's message could not be stored.
std::expected<llm::EventReceiver, net::ErrorReply> prepare_send(const TurnServices& services, const std::string& chat_id,
                                                           SendReq req);

// The chat's new title from the first message, when it takes one: titles that are blank or
// exactly "Новый чат" take the first kTitleChars characters of the trimmed message's first line.
std::optional<std::string> title_from_message(const std::string& title, const std::string& message);

}  // namespace qyx::runner

namespace qyx::core {
struct RecordSpec;
template <class R>
struct RecordTraits;
template <>
struct RecordTraits<runner::SendReq> {
  static const RecordSpec& spec();
};
}  // namespace qyx::core
