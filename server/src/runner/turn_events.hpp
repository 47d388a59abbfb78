// sse_response, which streams the receiving end of a turn's event channel (llm/turn_event.hpp)
// as the body of a server-sent-event answer.
#pragma once
#include "common/net/http_server.hpp"
#include "llm/turn_event.hpp"

namespace qyx::runner {

// 200, "text/event-stream", "no-cache"; one frame per event in channel order; the body ends
// right after the turn's closing event (`done` or `terminal`), or when every sender is gone and
// the channel is empty. Either end, like a failed write (the client went away), drops the
// receiver, so later sends fail at once and the disconnect watch learns the stream is over.
net::Response sse_response(llm::EventReceiver events);

}  // namespace qyx::runner
