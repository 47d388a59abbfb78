#include "api/app_state.hpp"

namespace qyx::api {

namespace {
std::optional<std::chrono::steady_clock::time_point> g_process_start;
}  // namespace

void mark_process_start() {
  if (!g_process_start) g_process_start = std::chrono::steady_clock::now();
}
std::optional<std::chrono::steady_clock::time_point> process_start() { return g_process_start; }

}  // namespace qyx::api
