/*
 * Keeps a per-plugin inject token on disk, searches registry entries, looks up a plugin's chat and
 * shapes two small results. A token request checks the id, then reads or creates the file under
 * one process-wide lock; the other functions keep no state. The list filter uses the single-entry
 * match, so both agree on an entry.
 */
#include "plugins/plugin_utils.hpp"

#include <mutex>

#include "agent/tool_result_helpers.hpp"
#include "common/core/fs.hpp"
#include "common/core/ids.hpp"
#include "common/core/strings.hpp"
#include "plugins/manifest.hpp"
#include "plugins/plugin_services.hpp"

namespace qyx::plugins {

using nlohmann::json;
namespace fs = std::filesystem;

std::expected<std::string, std::string> plugin_inject_token(std::string_view id) {
  if (!is_plugin_id(id)) return std::unexpected("плагин " + std::string(id) + ": некорректный id");
  // One lock for all ids: a token is made once per plugin, so contention is rare.
  static std::mutex lock;
  std::lock_guard guard(lock);
  const auto dir = plugins_dir() / std::string(id);
  const auto file = dir / ".inject-token";
  if (const auto text = core::read_file(file)) {
    const std::string_view token = core::trim_unicode(*text);
    if (!token.empty()) return std::string(token);
  }
  // Only an installed plugin has a token: an unknown id leaves nothing behind.
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a folder that cannot be examined
  // is also reported as not installed.
  if (!fs::is_directory(dir, ec)) return std::unexpected("плагин " + std::string(id) + " не установлен");
  const std::string token = core::uuid_v4_hex();
  if (auto r = core::write_atomic(file, token, 0600); !r) return std::unexpected(r.error());
  return token;
}

bool registry_entry_matches(std::string_view query, const json& entry) {
  return agent::plugin_matches_query(query, entry);
}

void filter_registry_entries(std::vector<json>& entries, std::string_view query) {
  std::erase_if(entries, [&](const json& e) { return !registry_entry_matches(query, e); });
}

std::string find_plugin(std::string_view id) {
  // An unknown id and a plugin with a blank chat_id both end as "".
  for (const auto& p : discover_plugins())
    if (p.manifest.id == id) return std::string(core::trim_unicode(p.manifest.chat_id));
  return {};
}

std::string manifest_write_error(std::string_view id, std::string_view system_error) {
  return "manifest " + std::string(id) + ": " + std::string(system_error);
}

json step_outcome_json(const std::expected<json, std::string>& step) {
  // The test is on the expected, not on its value: a step that succeeded with null gives {"Ok":
  // null}.
  return step ? json{{"Ok", *step}} : json{{"Err", step.error()}};
}

}  // namespace qyx::plugins
