#include "update/update_state.hpp"

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"


namespace qyx::update {

nlohmann::json read_update_state() {
  auto text = core::read_file(base::resolve_home_dir() / "update-state.json");
  if (!text) return nlohmann::json::object();
  auto v = core::parse_json(*text);
  if (!v) return nlohmann::json::object();
  return std::move(*v);
}

std::expected<void, std::string> write_update_state(const nlohmann::json& state) {
  return core::write_atomic(base::resolve_home_dir() / "update-state.json", core::json_pretty(state));
}

// The updater is not built yet: nothing is staged, so nothing is pruned.
std::size_t prune_update_dir() { return 0; }

}  // namespace qyx::update
