// The turn event stream: the bounded channel every producer of a turn sends its TurnEvent
// values into, and sse_response, which streams the receiving end as the body of a
// server-sent-event answer.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/net/http_server.hpp"
#include "common/rt/channel.hpp"
#include "llm/turn_event.hpp"

namespace qyx::runner {

// The event and its channel ends come from the model's stream layer below; the turn's callers
// name them here.
using llm::EventReceiver;
using llm::EventSender;
using llm::send_event;
using llm::TurnEvent;

// Room of the stream of a send, inject or resume request, and of a sub-agent's turn.
inline constexpr std::size_t kTurnEventCapacity = 64;
inline constexpr std::size_t kSubagentEventCapacity = 16;

inline std::pair<EventSender, EventReceiver> make_event_channel(std::size_t capacity) {
  return rt::channel<TurnEvent>(capacity);
}

// 200, "text/event-stream", "no-cache"; one frame per event in channel order; the body ends
// right after the turn's closing event (`done` or `terminal`), or when every sender is gone and
// the channel is empty. Either end, like a failed write (the client went away), drops the
// receiver, so later sends fail at once and the disconnect watch learns the stream is over.
net::Response sse_response(EventReceiver events);

}  // namespace qyx::runner
