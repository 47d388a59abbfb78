#include "ui_server/ui_server.hpp"

#include "app/client_log.hpp"
#include "app/client_settings.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_server.hpp"
#include "ui_server/local_api.hpp"

namespace qyx::client::ui_server {

namespace {

// CR LF line ends: the single-instance probe reads the page's first block only.
constexpr const char* kStartPage =
    "<!doctype html>\r\n"
    "<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Vandrel (qyx-client)</title></head>\r\n"
    "\r\n"
    "<body><p>Vandrel</p></body></html>\r\n";

}  // namespace

std::shared_ptr<net::Router> local_api_router(const LocalApiState& state) {
  auto router = std::make_shared<net::Router>();
  router->get("/", [state](net::Request&) {
    net::Response r;
    r.content_type = "text/html; charset=utf-8";
    r.body = kStartPage;
    r.headers.set("Cache-Control", "no-store");
    return r;
  });
  app::mount_local_settings_routes(*router, state.ui_port);
  mount_local_api_routes(*router, state);
  return router;
}

void ui_server_thread(const std::string& listen_address, std::shared_ptr<const net::Router> router) {
  auto colon = listen_address.rfind(':');
  std::string host = colon == std::string::npos ? listen_address : listen_address.substr(0, colon);
  std::optional<std::uint64_t> port;
  if (colon != std::string::npos) port = core::parse_unsigned(listen_address.substr(colon + 1), 65535);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!port) {
    app::write_client_log("ERROR", "не удалось занять UI-порт " + listen_address + ": invalid address");
    return;
  }
  auto server = net::Server::bind(std::move(router), host.empty() ? "0.0.0.0" : host,
                                  static_cast<std::uint16_t>(*port));
  if (!server) {
    app::write_client_log("ERROR", "не удалось занять UI-порт " + listen_address + ": " + server.error());
    return;
  }
  (void)(*server)->serve();
  app::write_client_log("WARN", "UI server завершился");
}

}  // namespace qyx::client::ui_server
