/*
 * Serves the admin page and its icon, registers clients, and lets an admin choose which model
 * profiles a client may use. Registration answers with the client's own record and the profiles
 * open to it. A change is checked in full before it is stored, and both the change and the listing
 * answer with the same view of all clients and profile names. The access records themselves are
 * loaded and stored by the ops functions.
 */
#include "api/admin_routes.hpp"

#include "api/bytes_response.hpp"
#include "api/chat_frame.hpp"
#include <algorithm>

#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/net/json_body.hpp"
#include "llm/profile_store.hpp"
#include "ops/client_access.hpp"

namespace qyx::api {
namespace {
struct AccessReq {
  std::string client;
  std::vector<std::string> llm_profiles;
};
}  // namespace
}  // namespace qyx::api

namespace qyx::core {
// The description read_json_text uses to fill AccessReq. A body must name the client, while the
// profile list may be left out and then stays empty.
inline constexpr FieldOps kAccessReqFields[] = {
    required<&api::AccessReq::client>("client"),
    field<&api::AccessReq::llm_profiles>("llm_profiles"),
};
inline constexpr RecordSpec kAccessReqSpec{"AccessReq", kAccessReqFields};
// A specialization has to sit in the primary template's namespace and come before its first use,
// so qyx::api is closed and reopened around it.
template <>
struct RecordTraits<api::AccessReq> : RecordOf<kAccessReqSpec> {};
}  // namespace qyx::core

// The page linked into the program as read-only data (see CMakeLists.txt).
extern "C" {
// Only the addresses of these symbols matter: the content runs from begin up to end. C linkage
// keeps the names unmangled so that they match the linked data.
extern const char qyx_admin_html_begin[];
extern const char qyx_admin_html_end[];
extern const char qyx_admin_icon_begin[];
extern const char qyx_admin_icon_end[];
}

namespace qyx::api {

using nlohmann::json;

net::Response handle_get_admin_page(const AppState&, net::Request&) {
  // The length comes from the two addresses, so the data needs no terminating zero and may contain
  // zero bytes, as the icon's does.
  return bytes_response(std::string(qyx_admin_html_begin, std::size_t(qyx_admin_html_end - qyx_admin_html_begin)),
                        "text/html; charset=utf-8");
}

net::Response handle_get_admin_icon(const AppState&, net::Request&) {
  return bytes_response(std::string(qyx_admin_icon_begin, std::size_t(qyx_admin_icon_end - qyx_admin_icon_begin)), "image/png");
}

namespace {

std::vector<std::string> profile_names() {
  std::vector<std::string> names;
  for (auto& p : llm::load_llm_profiles().profiles) names.push_back(p.name);
  return names;
}

json admin_view(const ops::AccessMap& all) {
  // Started as an object so that an empty map is sent as {} rather than null.
  json clients = json::object();
  for (auto& [id, a] : all) clients[id] = ops::client_access_to_json(a);
  return json{{"clients", std::move(clients)}, {"profiles", profile_names()}};
}

}  // namespace

json client_access_json() { return admin_view(ops::load_client_access()); }

net::Response handle_register_client(const AppState&, net::Request& req) {
  // Checked before touch_client_access, so a request with overlong names is refused without
  // reaching the stored records.
  if (auto bad = client_names_too_long(req)) return *bad;
  const std::string id = ops::client_id_header(req.headers);
  const ops::ClientAccess a = ops::touch_client_access(req);
  // The record in its field order, as the file has it.
  nlohmann::ordered_json access = {{"name", a.name},
                                   {"last_seen", a.last_seen},
                                   {"ip", a.ip},
                                   {"user_agent", a.user_agent},
                                   {"llm_profiles", a.llm_profiles}};
  // The outer object is ordered too, so its keys go out as written here, not sorted.
  return net::Response::json(200, nlohmann::ordered_json{{"access", std::move(access)},
                                                         {"available", ops::filter_profiles_for_client(id, profile_names())},
                                                         {"client", id},
                                                         {"ok", true}});
}

net::Response handle_set_client_access(const AppState&, net::Request& req) {
  auto body = net::json_body<AccessReq>(req, [](std::string_view t) { return core::read_json_text<AccessReq>(t); });
  if (!body) return body.error();
  // The same bounds as the ids clients register with: a stored id is echoed in every later view.
  if (auto bad = name_too_long("client", body->client)) return *bad;
  if (!ops::usable_client_id(body->client))
    return net::error_reply(400, "client: id клиента — видимые символы ASCII без / и \\, без пробелов по краям");
  const auto names = profile_names();
  // "*" passes without being a profile name. The first unknown name refuses the whole request
  // before anything is stored: with only "a" known, ["a", "b"] gives 400 and changes nothing. The
  // echoed name is cut to keep the reply short.
  for (const auto& p : body->llm_profiles)
    if (p != "*" && std::find(names.begin(), names.end(), p) == names.end())
      return net::error_reply(400, "llm_profiles: нет профиля " + std::string(core::utf8_prefix(p, 200)));
  auto all = ops::set_client_access(body->client, std::move(body->llm_profiles));
  // A failed change is never shown as success.
  if (!all) return net::Response::text(500, all.error());
  // Built from the map the change returned, so the caller sees the new state without a second
  // request.
  return net::Response::json(200, admin_view(*all));
}

net::Response handle_list_admin_clients(const AppState&, net::Request&) {
  return net::Response::json(200, client_access_json());
}

}  // namespace qyx::api
