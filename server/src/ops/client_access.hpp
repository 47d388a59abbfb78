// Desktop clients known to the server (clients_access.json in the data folder) and the LLM
// profiles each may use.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "common/net/http_server.hpp"

namespace qyx::ops {

struct ClientAccess {
  std::string name;
  std::string last_seen;
  std::string ip;
  std::string user_agent;
  std::vector<std::string> llm_profiles;

  bool operator==(const ClientAccess&) const = default;
};

using AccessMap = std::map<std::string, ClientAccess>;  // ordered by client id bytes

// Empty when the file is missing, unreadable or not of the expected shape.
AccessMap load_client_access();
// Writes the whole registry atomically; the error text of a failed write.
std::expected<void, std::string> save_client_access(const AccessMap& clients);
// Replaces one client's profile list (the id exactly as given) and stamps its contact; the
// registry read back after the save, or the write's error.
std::expected<AccessMap, std::string> set_client_access(const std::string& client_id,
                                                        std::vector<std::string> llm_profiles);

nlohmann::json client_access_to_json(const ClientAccess& a);

// What a client id may be: 1 to 256 bytes of printable ASCII without blanks around it and without
// "/" or "\\" (an id names a client, never a path).
bool usable_client_id(std::string_view id);
// The caller's id from x-qyx-client, trimmed ("anonymous" when absent or not usable).
std::string client_id_header(const net::Headers& headers);
// Records one contact of the calling client and returns its record: its name and user agent
// from the headers, and `ip` the address the request came from (kept as stored when the request
// has no peer).
ClientAccess touch_client_access(const net::Request& req);
// The client id is self-declared: this filter shapes what a client is offered, it is not access
// control. The names the client may use, in the given order.
std::vector<std::string> filter_profiles_for_client(const std::string& client_id, const std::vector<std::string>& names);

}  // namespace qyx::ops
