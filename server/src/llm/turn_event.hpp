// One event of a turn's stream (a name and a data object serialised once, when the event is
// built) and the sending end of the bounded channel its producers send into; the model's
// stream is the lowest of them.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "common/rt/channel.hpp"

namespace qyx::llm {

struct TurnEvent {
  std::string name;  // never holds "\r" or "\n"
  std::string data;  // the data object as compact JSON, keys in ascending byte order

  // Nothing for a name with a line break (it could not be framed).
  static std::optional<TurnEvent> make(std::string_view name, const nlohmann::json& data);
  // The wire frame: "event: <name>\n", "data: <json>\n", "\n".
  std::string frame() const;
};

using EventSender = rt::Sender<TurnEvent>;
using EventReceiver = rt::Receiver<TurnEvent>;

// Room of the stream of a send, inject or resume request, and of a sub-agent's turn.
inline constexpr std::size_t kTurnEventCapacity = 64;
inline constexpr std::size_t kSubagentEventCapacity = 16;

inline std::pair<EventSender, EventReceiver> make_event_channel(std::size_t capacity) {
  return rt::channel<TurnEvent>(capacity);
}

// Builds {"type": name, ...members} and sends it; false when the event was dropped (the
// receiver is gone, or the stop token was raised while the channel was full). Producers
// ignore a drop and go on.
bool send_event(EventSender& events, std::string_view name, nlohmann::json members = nlohmann::json::object(),
                std::stop_token stop = {});

}  // namespace qyx::llm
