/*
 * Reports the prices in use, or fetches new ones and answers with those, adding the peak state as
 * it is at the moment of the request.
 */
#include "api/pricing_routes.hpp"

#include "common/core/time.hpp"
#include "llm/pricing.hpp"

namespace qyx::api {

using nlohmann::json;

net::Response handle_get_pricing(const AppState&, net::Request&) {
  return net::Response::json(200, json{{"now_utc", core::now_rfc3339()},
                                       {"peak", llm::is_peak_hour()},
                                       {"prices", llm::prices_to_json(llm::load_prices())}});
}

net::Response handle_refresh_pricing(const AppState&, net::Request&) {
  auto prices = llm::fetch_provider_pricing();
  if (!prices) {
    // Failing to store is this server's fault; other failures are put down to the remote page.
    const int status = prices.error().kind == llm::PricingFailure::Kind::Store ? 500 : 502;
    return net::Response::text(status, prices.error().text);
  }
  return net::Response::json(200, json{{"ok", true}, {"peak", llm::is_peak_hour()}, {"prices", llm::prices_to_json(*prices)}});
}

}  // namespace qyx::api
