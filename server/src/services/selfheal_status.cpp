/*
 * Keeps one JSON object behind one mutex for the whole process; merge, copy and reset all reach it
 * through doc(), so a reader sees a patch either whole or not at all.
 */
#include "services/selfheal_status.hpp"

#include <mutex>

#include "common/core/env.hpp"

namespace qyx::services {

using nlohmann::json;

namespace {

json fresh() {
  return json{{"checks", json::object()}, {"enabled", true}, {"error", ""}, {"last_action", ""}, {"last_check", ""}};
}

struct Doc {
  std::mutex mu;
  json value = fresh();
};

Doc& doc() {
  // The first caller builds it, and the language makes that happen once even when threads race.
  static auto* d = new Doc();  // never freed: background loops may outlive main
  return *d;
}

}  // namespace

void merge_selfheal_status(const json& patch) {
  if (!patch.is_object() || patch.empty()) return;
  auto& d = doc();
  std::lock_guard lk(d.mu);
  for (const auto& [k, v] : patch.items()) d.value[k] = v;
}

json selfheal_status() {
  auto& d = doc();
  std::lock_guard lk(d.mu);
  return d.value;
}

bool selfheal_enabled() { return core::env_flag_default_on("QYX_SELF_HEAL"); }

void reset_selfheal_status() {
  auto& d = doc();
  std::lock_guard lk(d.mu);
  d.value = fresh();
}

}  // namespace qyx::services
