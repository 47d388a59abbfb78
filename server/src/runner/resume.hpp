// Resuming an interrupted turn: the resume request's refusals and preparation, and the resumed
// generation, which runs the turn loop once more from the saved in-flight list and ends the
// stream with done or terminal (no config, no separators, no turn_stats).
#pragma once
#include <expected>
#include <string>

#include "common/net/json_body.hpp"
#include "runner/generation.hpp"
#include "runner/turn_events.hpp"

namespace qyx::runner {

inline constexpr const char* kResumeAfterRestart = "продолжить после перезапуска";

// The receiving end of the resumed turn's stream, or the refusal: 404 "chat not found", 409
// "generation already running in this chat", 400 "nothing to resume", 500 with the store's
// error when the chat could not be stored.
std::expected<EventReceiver, net::ErrorReply> prepare_resume(const TurnServices& services, const std::string& chat_id);

// The pending text of a resume: the non-blank user messages after the last non-blank assistant
// message, joined by the round separator; kResumeAfterRestart when there are none.
std::string resume_pending_text(const std::vector<store::Message>& messages);

}  // namespace qyx::runner
