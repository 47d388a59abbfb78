// GET /api/pricing (the prices in use and whether it is peak time) and POST /api/pricing (a
// refresh from the provider's price page). Neither uses the shared state.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// 200 {now_utc, peak, prices}; always answers.
net::Response handle_get_pricing(const AppState& state, net::Request& req);

// 200 {ok, peak, prices} with the fetched prices; 502 with the error text when the page could not
// be fetched or read; 500 with the error text when the prices could not be stored. No body is
// read.
net::Response handle_refresh_pricing(const AppState& state, net::Request& req);

}  // namespace qyx::api
