// Starting a thread that nobody joins. The system may refuse a new thread (too many threads,
// no memory for its stack): that refusal is a value here, so a caller can report it instead of
// having an exception thrown through its work.
#pragma once
#include <expected>
#include <functional>
#include <string>

namespace qyx::rt {

// Runs `body` on a new detached thread; the error text when the thread cannot be created
// (`body` is then dropped without running).
using ThreadStarter = std::function<std::expected<void, std::string>(std::function<void()> body)>;

std::expected<void, std::string> start_detached_thread(std::function<void()> body);

}  // namespace qyx::rt
