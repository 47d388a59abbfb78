// Stand-in until the local API is built: every route answers 501.
#include "ui_server/local_api.hpp"

#include "common/net/http_server.hpp"

namespace qyx::client::ui_server {

// Registers one shared handler that looks at neither the request nor the state. /api/local/file
// stands in both lists, because its GET and its POST are registered separately.
void mount_local_api_routes(net::Router& router, const LocalApiState&) {
  auto later = [](net::Request&) { return net::Response::text(501, "not implemented"); };
  for (const char* p : {"/api/local/symbols", "/api/local/tools", "/api/local/fs", "/api/local/file",
                        "/api/local/preview"})
    router.get(p, later);
  for (const char* p : {"/api/local/tools/{name}/run", "/api/local/exec", "/api/local/file", "/api/local/mkdir",
                        "/api/local/delete", "/api/local/rename"})
    router.post(p, later);
}

}  // namespace qyx::client::ui_server
