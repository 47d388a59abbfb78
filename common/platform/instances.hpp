// The registry of running instances: each server and client of this user on this machine notes
// the port it serves in a small file of one shared folder, so that every other instance knows
// which local ports are Vandrel's (the page origins the API lets in, the ports the model's
// requests may not reach), whatever data folder or ports.json each was started with.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::platform {

struct RunningInstance {
  std::string kind;  // "server" (its API port) or "client" (its UI port)
  long pid = 0;
  std::uint16_t port = 0;
};

// QYX_INSTANCES_DIR when set, else $XDG_RUNTIME_DIR/vandrel, else /tmp/vandrel-<uid>. Made 0700; a folder this user does not own, or that others may write, is
// not used (nothing is noted there and nothing read from it).
std::filesystem::path instances_dir();

// Notes this process as a `kind` instance serving `port`, replacing its earlier note of that
// kind. The failure's text (the caller logs it; serving goes on without the note).
std::expected<void, std::string> announce_instance(std::string_view kind, std::uint16_t port);
// Removes this process's note of `kind`.
void withdraw_instance(std::string_view kind);

// The notes of live processes (this one included); notes of processes that have ended are
// removed on the way.
std::vector<RunningInstance> running_instances();

}  // namespace qyx::platform
