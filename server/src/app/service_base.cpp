/*
 * Collects small read-outs for the rest of the server: client access records together with the
 * profile names, the vendor base address, a WARN shortcut and the logs folder. It keeps no state
 * of its own.
 */
#include "app/service_base.hpp"

#include "app/diag_log.hpp"
#include "app/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "llm/profile_store.hpp"
#include "ops/client_access.hpp"

namespace qyx::app {

using nlohmann::json;

json client_access_json() {
  // Made an object up front, so that having no clients gives {} and not null.
  json clients = json::object();
  for (auto& [id, a] : ops::load_client_access()) clients[id] = ops::client_access_to_json(a);
  json profiles = json::array();
  for (auto& p : llm::load_llm_profiles().profiles) profiles.push_back(p.name);
  return json{{"clients", std::move(clients)}, {"profiles", std::move(profiles)}};
}

std::string vendor_base_url() {
  if (auto v = core::env_get("QYX_PORTAL_URL"); v && !core::trim(*v).empty()) {
    std::string s = *v;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  return kDefaultVendorBaseUrl;
}

void log_warn(std::string_view message) { diag_log("WARN", message); }

std::filesystem::path server_logs_dir() { return resolve_data_dir() / "logs"; }

}  // namespace qyx::app
