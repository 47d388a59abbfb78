// What the server knows of the five supervised services: the per-service status map that every
// probe updates, the status snapshot the services pane shows, and the indexer status that the
// repository indexing writes. Process-wide, each behind its own lock, held for one short step.
#pragma once
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "services/service_settings.hpp"

namespace qyx::services {

struct ServiceStatus {
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::string last_check;
  std::uint32_t failures = 0;  // consecutive failed probes, saturating
  std::string error;           // of the last restart failure; every probe empties it
  std::string action;          // the last restart step
  std::uint64_t restarts = 0;
  std::optional<std::chrono::steady_clock::time_point> last_restart;
};

// The supervised ids in the order of every pass and of the status rows.
inline constexpr std::array<std::string_view, 5> kServiceIds = {"sourcegraph", "zoekt", "searxng", "embed",
                                                                "git-daemon"};

// Upserts the entry: ok and latency set, error emptied, last_check now, failures counted.
void record_service_status(const std::string& id, bool ok, std::uint64_t latency_ms);
// A copy of the entry, or nothing when the id was never probed.
std::optional<ServiceStatus> service_status(const std::string& id);
// Runs `change` on the entry under the map lock; false when the entry is missing.
bool update_service_status(const std::string& id, const std::function<void(ServiceStatus&)>& change);

// One row of the status document (keys in byte order).
nlohmann::json service_status_row(std::string_view id, std::string_view label, std::string_view kind,
                                  std::string_view url, const ServiceStatus& entry, std::string_view container);
// Rebuilds "updated_at" and "services" of the snapshot from the map.
void services_status_table(const ServicesSettings& settings);

// Sets each key of the patch in the indexer status; a patch that is not an object changes nothing.
void merge_indexer_status(const nlohmann::json& patch);
nlohmann::json indexer_status();
// The snapshot with "indexer" holding a copy of the indexer status.
nlohmann::json indexer_status_json();

// Tests only: the map, the snapshot and the indexer status as at process start.
void reset_services_status();

}  // namespace qyx::services
