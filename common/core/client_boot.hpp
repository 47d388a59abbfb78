// The client's part in a pending update's start, kept in update-state.json beside the server's
// count: "client_boot" {"version", "applied_at", "attempts", "started"} of the pending record.
// A release is confirmed only when both of its programs have started: the server waits for the
// client's "started", and a client that ends twice before it has started rolls both back.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>

namespace qyx::core {

// Whether a client of the state's pending record (its version and applied_at) has started.
bool client_started_for(const nlohmann::json& state);

enum class ClientBoot {
  NothingPending,  // no pending record, or its client has started already
  Counted,         // this start is counted (the first one)
  SecondStart,     // a second start without the first having started: time to roll back
  NotWritten,      // the count could not be written: nothing is known
};
// Counts a start of the client of the pending record in the state file at `state_path`.
ClientBoot count_client_boot(const std::filesystem::path& state_path);
// Notes that the client of the pending record has started; nothing when none is pending.
void note_client_started(const std::filesystem::path& state_path);

}  // namespace qyx::core
