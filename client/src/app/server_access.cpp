/*
 * Holds what the client's requests to the server carry, its id and access token, and remembers
 * whether the server last refused it. Start-up resolves and sets both; after that
 * add_server_headers() puts them on requests and note_server_answer() takes the status back. Token
 * and id are plain strings without a lock, so setting them once threads run would be a data race.
 * The refusal flag is atomic and may be changed from any thread.
 */
#include "app/server_access.hpp"

#include <atomic>

#include "app/client_log.hpp"
#include "app/client_settings.hpp"
#include "app/startup_config.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "common/platform/host.hpp"
#include "mcp/client_data_dir.hpp"

namespace qyx::client::app {

namespace {

std::string& token_in_force() {
  static std::string t;
  return t;
}
std::atomic<bool> refused{false};

std::string& own_id() {
  static std::string id;
  return id;
}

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
  // Done before the next step, so a token dropped for a local server is neither registered for
  // masking nor sent.
  if (host_is_local(server_host(server_url))) token.clear();
  if (!token.empty()) core::add_redacted_value(token);
  token_in_force() = std::move(token);
}

const std::string& server_access_token() { return token_in_force(); }

std::string make_client_id(std::uint16_t ui_port) {
  // The machine's own id tells two machines apart even when their names and folders agree.
  std::string machine;
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
    if (auto text = core::read_file(file); text && !core::trim(*text).empty()) {
      machine = std::string(core::trim(*text));
      break;
    }
  if (machine.empty()) machine = platform::host_name();
  // The line breaks keep the parts apart: joined directly, "a" with "bc" and "ab" with "c" would
  // give one seed. Changing the parts or their order gives existing clients a new id.
  const std::string seed = machine + "\n" + mcp::client_data_dir().string() + "\n" + std::to_string(ui_port);
  return "client-" + core::fnv1a64_hex(seed).substr(0, 8);
}

void set_client_id(std::string id) { own_id() = std::move(id); }
const std::string& client_id() { return own_id(); }

void add_server_headers(net::HttpRequest& req) {
  if (!own_id().empty()) req.headers.set("X-QYX-Client", own_id());
  if (!token_in_force().empty()) req.headers.set("X-QYX-Token", token_in_force());
}

bool note_server_answer(int status) {
  if (status != 401) {
    // A status of 0 leaves the flag alone: 401, 0, 401 warns once, while 401, 200, 401 warns
    // twice.
    if (status != 0) refused.store(false);
    return false;
  }
  // The exchange returns the old value, so of several threads that get a 401 together just one
  // writes the line.
  if (!refused.exchange(true))
    write_client_log("WARN", token_in_force().empty()
                                 ? "сервер требует токен доступа: задайте QYX_SERVER_TOKEN или server_token"
                                 : "сервер требует токен доступа: токен клиента не принят");
  return true;
}

bool server_refused() { return refused.load(); }

}  // namespace qyx::client::app
