// Stopping a chat's generation from the page. Cancel asks it to stop at its next step and lets
// it wind down; unlock also frees the chat at once and cleans its unfinished state (again two
// seconds later, past anything the old generation still stores). Both send the desktop client
// local_cancel, which ends every process of its job runner.
#pragma once
#include <expected>
#include <string>

#include "runner/generation.hpp"

namespace qyx::runner {

inline constexpr std::chrono::seconds kUnlockCleanupDelay{2};

// Whether a registered generation was found, or the store's error (the signal and local_cancel
// have been sent either way).
std::expected<bool, std::string> cancel_generation(const TurnServices& services, const std::string& chat_id);

// The store's error when the chat could not be cleaned (the rest has been done either way).
std::expected<void, std::string> unlock_chat(const TurnServices& services, const std::string& chat_id);

// Hands local_cancel to the client on a thread of its own; the outcome is discarded.
void cancel_client_jobs(const hub::HubDispatchPtr& hub);

}  // namespace qyx::runner
