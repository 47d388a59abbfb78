#include "common/platform/ports_file.hpp"

#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"

namespace qyx::platform {

nlohmann::json read_ports_file(const std::filesystem::path& dir) {
  auto text = core::read_file(dir / "ports.json");
  if (!text) return nlohmann::json::object();
  auto v = core::parse_json(*text);
  if (!v) return nlohmann::json::object();
  return std::move(*v);
}

}  // namespace qyx::platform
