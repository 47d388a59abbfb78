#include "runner/turn_events.hpp"

#include <chrono>
#include <memory>

namespace qyx::runner {

namespace {
// How long one pull waits for an event before handing control back to the listener, which
// only notices a server stop between pulls. Nothing is written for an empty pull.
constexpr std::chrono::milliseconds kPullSlice{250};

// The events that end a turn: nothing follows them, so the body ends with them and the
// reader is not left waiting on an open stream.
bool closes_turn(const llm::TurnEvent& ev) { return ev.name == "done" || ev.name == "terminal"; }
}  // namespace

net::Response sse_response(llm::EventReceiver events) {
  // The listener owns the pull and the close callback; both share the receiver so that either
  // a failed write or the close drops it.
  auto rx = std::make_shared<llm::EventReceiver>(std::move(events));
  auto pull = [rx](const net::BodyStream::Write& write) -> bool {
    llm::TurnEvent ev;
    switch (rx->recv_until(ev, std::chrono::steady_clock::now() + kPullSlice)) {
      case rt::RecvStatus::Ok:
        if (!write(ev.frame())) {
          rx->reset();
          return false;
        }
        return !closes_turn(ev);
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
