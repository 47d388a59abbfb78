/*
 * Starts and detaches a thread in one expression, so no joinable std::thread is left whose
 * destructor would terminate the process.
 */
#include "common/rt/detached_thread.hpp"

#include <exception>
#include <thread>

namespace qyx::rt {

std::expected<void, std::string> start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot start a thread: ") + e.what());
  }
}

}  // namespace qyx::rt
