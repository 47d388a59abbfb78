#include "update/update_state.hpp"

#include "app/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"

namespace qyx::update {

nlohmann::json read_update_state() {
  auto text = core::read_file(app::resolve_home_dir() / "update-state.json");
  if (!text) return nlohmann::json::object();
  auto v = core::parse_json(*text);
  if (!v) return nlohmann::json::object();
  return std::move(*v);
}

std::expected<void, std::string> write_update_state(const nlohmann::json& state) {
  return core::write_atomic(app::resolve_home_dir() / "update-state.json", core::json_pretty(state));
}

std::array<std::uint64_t, 3> parse_update_version(std::string_view text) {
  auto t = core::trim(text);
  while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  std::array<std::uint64_t, 3> out{0, 0, 0};
  for (std::size_t part = 0; part < 3; ++part) {
    auto dot = t.find('.');
    auto piece = t.substr(0, dot);
    std::uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out[part] = n;
    if (dot == std::string_view::npos) break;
    t.remove_prefix(dot + 1);
  }
  return out;
}

// The updater is not built yet: nothing is staged, so nothing is pruned.
std::size_t prune_update_dir() { return 0; }

}  // namespace qyx::update
