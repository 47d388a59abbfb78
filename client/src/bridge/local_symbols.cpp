// query_local_symbols: the project's symbols from its code index when that index is ready and
// can answer (with its age and a background pass when it is marked or old); otherwise the
// building answer and a background index pass.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "bridge/index_service.hpp"
#include "bridge/index_threads.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_freshness.hpp"
#include "index-core/index_status.hpp"
#include "index-core/index_store.hpp"

namespace qyx::client::bridge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultTtlSecs = 120;

std::uint64_t symbol_ttl_secs() {
  auto value = core::env_get("QYX_AOCI_SYMBOL_TTL");
  if (!value) return kDefaultTtlSecs;
  return core::parse_unsigned(*value, std::numeric_limits<std::uint64_t>::max(), true).value_or(kDefaultTtlSecs);
}

bool flag(const json& status, const char* key) {
  auto it = status.find(key);
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

json building_answer() {
  return json{{"message", "Индекс строится/обновляется. Повторите find_symbol через 1-2 секунды."},
              {"ok", false},
              {"source", "shared-index"},
              {"state", "building"},
              {"symbols", json::array()}};
}

}  // namespace

std::string project_root_key(std::string_view root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(root)), ec);
  return ec ? std::string(root) : canonical.string();
}

json query_local_symbols(std::string_view root, std::string_view query, std::size_t limit) {
  const std::string key = project_root_key(root);
  ensure_project_watcher(key);

  const fs::path root_path{std::string(root)};
  const auto hooks = current_index_hooks();
  const auto now = hooks.clock ? hooks.clock() : std::chrono::system_clock::now();
  const json status = index::index_status_report(root_path, now);
  const bool ready = flag(status, "ready");
  const bool dirty = flag(status, "dirty");
  std::uint64_t age = 999999;
  if (auto it = status.find("age_secs"); it != status.end() && it->is_number_unsigned()) age = it->get<std::uint64_t>();
  std::string indexed_at;
  // A pass that found nothing changed writes nothing: its moment is the index's age then.
  if (auto at = status.find("indexed_at"); at != status.end() && at->is_string()) {
    indexed_at = at->get<std::string>();
    if (auto confirmed = index::secs_since_index_confirmed(root_path, indexed_at, now)) age = std::min(age, *confirmed);
  }

  if (ready) {
    json answer = index::lookup_symbols_detail(root, query, std::max<std::size_t>(limit, 1));
    if (auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
      if (!dirty && age <= symbol_ttl_secs()) return answer;
      // Marked or old: the index there is answers now, saying how old it is, while one pass in
      // the background brings it up to date; the lookup never waits for that pass. A marked
      // index is the index thread's (it takes the marker's files in); an old one gets the
      // index's own bounded refresh (a stat a folder, then a build only when a folder changed,
      // else a slice of the sweep of the files' stamps) instead of a build over the whole tree,
      // and the index thread only when that refresh holds the index current by its own clock.
      if (dirty || !index::index_freshness(root_path, indexed_at).refreshing) ensure_index_pass(key);
      answer["age_secs"] = age;
      answer["refreshing"] = true;
      return answer;
    }
  }
  ensure_index_pass(key);
  return building_answer();
}

}  // namespace qyx::client::bridge
