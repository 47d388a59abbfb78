/*
 * Keeps one process-wide map of variables for children behind a mutex, with lookups falling back
 * to this process's own environment.
 */
#include "common/proc/child_env.hpp"

#include <cstdlib>
#include <mutex>

namespace qyx::proc {
namespace {

// Built on first use, so calls made during static initialisation in other files find it ready.
std::mutex& overlay_mutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::string>& overlay() {
  static std::map<std::string, std::string> vars;
  return vars;
}

}  // namespace

void set_child_env(const std::string& name, const std::string& value) {
  std::lock_guard lk(overlay_mutex());
  overlay()[name] = value;
}

std::optional<std::string> child_env_value(const std::string& name) {
  {
    std::lock_guard lk(overlay_mutex());
    if (auto it = overlay().find(name); it != overlay().end()) return it->second;
  }
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

std::map<std::string, std::string> child_env_overlay() {
  std::lock_guard lk(overlay_mutex());
  return overlay();
}

}  // namespace qyx::proc
