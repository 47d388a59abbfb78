#include "app/server_access.hpp"

#include <atomic>

#include "app/client_log.hpp"
#include "app/client_settings.hpp"
#include "app/startup_config.hpp"
#include "common/core/env.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"

namespace qyx::client::app {

namespace {

std::string& token_in_force() {
  static std::string t;
  return t;
}
std::atomic<bool> refused{false};

std::string text_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return std::string(core::trim(it->get_ref<const std::string&>()));
}

}  // namespace

std::string resolve_server_token(const nlohmann::json& ports) {
  if (auto env = core::env_get("QYX_SERVER_TOKEN"); env && !core::trim(*env).empty())
    return std::string(core::trim(*env));
  if (auto t = text_member(ports, "server_token"); !t.empty()) return t;
  return read_settings_server_token();
}

void set_server_access(std::string_view server_url, std::string token) {
  if (host_is_local(server_host(server_url))) token.clear();
  if (!token.empty()) core::add_redacted_value(token);
  token_in_force() = std::move(token);
}

const std::string& server_access_token() { return token_in_force(); }

void add_server_token(net::HttpRequest& req) {
  if (!token_in_force().empty()) req.headers.set("X-QYX-Token", token_in_force());
}

bool note_server_answer(int status) {
  if (status != 401) {
    if (status != 0) refused.store(false);
    return false;
  }
  if (!refused.exchange(true))
    write_client_log("WARN", token_in_force().empty()
                                 ? "сервер требует токен доступа: задайте QYX_SERVER_TOKEN или server_token"
                                 : "сервер требует токен доступа: токен клиента не принят");
  return true;
}

bool server_refused() { return refused.load(); }

}  // namespace qyx::client::app
