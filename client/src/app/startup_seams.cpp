#include "app/startup_seams.hpp"

#include <condition_variable>
#include <mutex>

#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/platform/paths.hpp"

namespace qyx::client::app {

namespace fs = std::filesystem;

std::size_t load_mcp_servers_count() {
  fs::path dir;
  if (auto d = core::env_get("QYX_CLIENT_DATA_DIR"); d && !core::trim(*d).empty()) dir = *d;
  else dir = fs::path(core::env_get("APPDATA").value_or(".")) / "Vandrelis" / "client";
  auto text = core::read_file(dir / "mcp_servers.json");
  if (!text) return 0;
  auto v = core::parse_json(*text);
  if (!v) return 0;
  if (v->is_array()) return v->size();
  if (v->is_object()) {
    auto it = v->find("servers");
    if (it != v->end() && it->is_array()) return it->size();
  }
  return 0;
}

void pollers_supervisor(std::string, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, stop, [] { return false; });
}

}  // namespace qyx::client::app
