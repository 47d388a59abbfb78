/*
 * Keeps three separate stores: the map of probe results, the snapshot for display and the indexer
 * status. Probes and restarts change the map, services_status_table turns a copy of it into
 * snapshot rows, and indexer_status_json joins the snapshot with the current indexer status. A
 * change in the map therefore shows in the snapshot only after the next table rebuild. The
 * functions here release one store's lock before taking another's, so no lock order has to be
 * kept.
 */
#include "services/service_status.hpp"

#include <map>
#include <mutex>

#include "common/core/time.hpp"

namespace qyx::services {

using nlohmann::json;

namespace {

struct StatusMap {
  std::mutex mu;
  // std::less<> lets find take the string_view ids of kRows without building a string.
  std::map<std::string, ServiceStatus, std::less<>> entries;
};

StatusMap& status_map() {
  static auto* m = new StatusMap();  // never freed: the services thread may outlive main
  return *m;
}

// "indexer" stays an empty object in the stored snapshot; indexer_status_json fills it in its own
// copy.
json fresh_snapshot() { return json{{"updated_at", ""}, {"services", json::array()}, {"indexer", json::object()}}; }
json fresh_indexer() {
  return json{{"state", "idle"}, {"changed", json::array()}, {"last", ""}, {"error", ""}, {"repos", 0}};
}

struct Doc {
  std::mutex mu;
  json value;
};

Doc& snapshot() {
  static auto* d = new Doc{{}, fresh_snapshot()};
  return *d;
}

Doc& indexer() {
  static auto* d = new Doc{{}, fresh_indexer()};
  return *d;
}

struct RowSpec {
  std::string_view id, label, kind, container;
};

constexpr std::array<RowSpec, 5> kRows = {{
    {"sourcegraph", "Sourcegraph", "http", "caddy/sourcegraph-frontend-0"},
    {"zoekt", "Zoekt", "http", "zoekt"},
    {"searxng", "SearXNG", "http", "searxng"},
    {"embed", "Embeddings", "process", "qyx-server --embed-worker"},
    {"git-daemon", "Git daemon", "tcp", "git daemon"},
}};

}  // namespace

void record_service_status(const std::string& id, bool ok, std::uint64_t latency_ms) {
  auto& m = status_map();
  std::lock_guard lk(m.mu);
  // The first probe creates the entry. Later probes leave action, restarts and last_restart as
  // they were.
  ServiceStatus& e = m.entries[id];
  e.ok = ok;
  e.latency_ms = latency_ms;
  e.error.clear();
  e.last_check = core::now_rfc3339();
  // Two failures, then a success, then a failure count 1, 2, 0, 1. At the maximum the counter
  // stays put, since wrapping to 0 would look like a success.
  if (ok)
    e.failures = 0;
  else if (e.failures != UINT32_MAX)
    ++e.failures;
}

std::optional<ServiceStatus> service_status(const std::string& id) {
  auto& m = status_map();
  std::lock_guard lk(m.mu);
  auto it = m.entries.find(id);
  if (it == m.entries.end()) return std::nullopt;
  return it->second;
}

bool update_service_status(const std::string& id, const std::function<void(ServiceStatus&)>& change) {
  auto& m = status_map();
  std::lock_guard lk(m.mu);
  auto it = m.entries.find(id);
  if (it == m.entries.end()) return false;
  // The mutex is not recursive, so `change` must not call back into functions that lock the map,
  // such as service_status.
  change(it->second);
  return true;
}

json service_status_row(std::string_view id, std::string_view label, std::string_view kind, std::string_view url,
                        const ServiceStatus& e, std::string_view container) {
  return json{{"name", id},          {"label", label},   {"kind", kind},         {"url", url},
              {"ok", e.ok},          {"latency_ms", e.latency_ms}, {"action", e.action}, {"error", e.error},
              {"restarts", e.restarts}, {"last_check", e.last_check}, {"container", container}};
}

void services_status_table(const ServicesSettings& settings) {
  // Works on a copy so that probes are not held up while the rows are built.
  std::map<std::string, ServiceStatus, std::less<>> copy;
  {
    auto& m = status_map();
    std::lock_guard lk(m.mu);
    copy = m.entries;
  }
  json rows = json::array();
  for (const RowSpec& r : kRows) {
    // The last branch takes every id not named before it, so a new row in kRows needs its own
    // branch or it gets the git URL.
    std::string url = r.id == "sourcegraph" ? settings.sg_url
                      : r.id == "zoekt"     ? settings.zoekt_url
                      : r.id == "searxng"   ? settings.searx_url
                      : r.id == "embed"     ? "127.0.0.1 (child)"
                                            : "git://127.0.0.1:" + std::to_string(settings.git_daemon_port);
    auto it = copy.find(r.id);
    // A service without an entry still gets a row, with ok false, latency 0 and an empty
    // last_check.
    rows.push_back(service_status_row(r.id, r.label, r.kind, url, it == copy.end() ? ServiceStatus{} : it->second,
                                      r.container));
  }
  auto& s = snapshot();
  // Both keys change under one lock, so a reader never sees new rows with an old time.
  std::lock_guard lk(s.mu);
  s.value["updated_at"] = core::now_rfc3339();
  s.value["services"] = std::move(rows);
}

void merge_indexer_status(const json& patch) {
  if (!patch.is_object()) return;
  auto& d = indexer();
  std::lock_guard lk(d.mu);
  for (const auto& [k, v] : patch.items()) d.value[k] = v;
}

json indexer_status() {
  auto& d = indexer();
  std::lock_guard lk(d.mu);
  return d.value;
}

json indexer_status_json() {
  json doc;
  {
    auto& s = snapshot();
    std::lock_guard lk(s.mu);
    doc = s.value;
  }
  // Read after the snapshot lock is released, so this part can be newer than "updated_at".
  doc["indexer"] = indexer_status();
  return doc;
}

// The stores are reset one after another, not in one step, so a concurrent writer can leave new
// data in one already reset.
void reset_services_status() {
  {
    auto& m = status_map();
    std::lock_guard lk(m.mu);
    m.entries.clear();
  }
  {
    auto& s = snapshot();
    std::lock_guard lk(s.mu);
    s.value = fresh_snapshot();
  }
  auto& d = indexer();
  std::lock_guard lk(d.mu);
  d.value = fresh_indexer();
}

}  // namespace qyx::services
