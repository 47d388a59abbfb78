// The services pane's routes: the status document of the supervised services and the indexer,
// the restart of one service, and the index-all job.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"
#include "common/net/json_body.hpp"

namespace qyx::api {

// The body of both services routes: optional "name" (text) and "all" (boolean); null counts as
// absent, other keys are ignored.
struct ServiceReq {
  std::optional<std::string> name;
  std::optional<bool> all;
};

// The request's ServiceReq, or the refusal (415, 400, 422) before anything runs.
std::expected<ServiceReq, net::ErrorReply> extract_service_request(const net::Request& req);

net::Response handle_get_services_status(const AppState&, net::Request&);
net::Response handle_services_restart(const AppState&, net::Request&);
net::Response handle_services_index(const AppState&, net::Request&);

}  // namespace qyx::api
