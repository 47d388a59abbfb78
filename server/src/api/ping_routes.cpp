#include "api/ping_routes.hpp"

#include "base/version.hpp"

namespace qyx::api {

using nlohmann::json;

json ping_json() {
  return json{{"status", "ok"},
              {"version", base::kVersion},
              {"caps", {{"tool_events", true}, {"chat_stats", true}, {"toolcall_repair", true}, {"chat_import", true}}}};
}

net::Response handle_get_ping(const AppState&, net::Request&) { return net::Response::json(200, ping_json()); }

}  // namespace qyx::api
