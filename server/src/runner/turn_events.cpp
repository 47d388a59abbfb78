#include "runner/turn_events.hpp"

#include <chrono>
#include <memory>

#include "common/core/json_write.hpp"

namespace qyx::runner {

namespace {
// How long one pull waits for an event before handing control back to the listener, which
// only notices a server stop between pulls. Nothing is written for an empty pull.
constexpr std::chrono::milliseconds kPullSlice{250};
}  // namespace

std::optional<TurnEvent> TurnEvent::make(std::string_view name, const nlohmann::json& data) {
  if (name.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return TurnEvent{std::string(name), core::json_compact(data)};
}

std::string TurnEvent::frame() const {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

bool send_event(EventSender& events, std::string_view name, nlohmann::json members, std::stop_token stop) {
  if (!members.is_object()) members = nlohmann::json::object();
  members["type"] = std::string(name);
  auto ev = TurnEvent::make(name, members);
  if (!ev) return false;
  return events.send(std::move(*ev), stop) == rt::SendResult::Sent;
}

net::Response sse_response(EventReceiver events) {
  // The listener owns the pull and the close callback; both share the receiver so that either
  // a failed write or the close drops it.
  auto rx = std::make_shared<EventReceiver>(std::move(events));
  auto pull = [rx](const net::BodyStream::Write& write) -> bool {
    TurnEvent ev;
    switch (rx->recv_until(ev, std::chrono::steady_clock::now() + kPullSlice)) {
      case rt::RecvStatus::Ok:
        if (!write(ev.frame())) {
          rx->reset();
          return false;
        }
        return true;
      case rt::RecvStatus::Timeout:
        return true;
      case rt::RecvStatus::Closed:
      case rt::RecvStatus::Stopped:
        return false;
    }
    return false;
  };
  return net::Response::sse(std::move(pull), [rx](bool) { rx->reset(); });
}

}  // namespace qyx::runner
