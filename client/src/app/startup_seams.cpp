/*
 * Counts the entries of mcp_servers.json, either a top-level array or the "servers" array of an
 * object; any other shape, like text that does not parse, gives 0.
 */
#include "app/startup_seams.hpp"

#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "mcp/client_data_dir.hpp"

namespace qyx::client::app {

std::size_t load_mcp_servers_count() {
  auto text = core::read_file(mcp::client_data_dir() / "mcp_servers.json");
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

}  // namespace qyx::client::app
