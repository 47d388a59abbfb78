#include "api/support_routes.hpp"

#include "ops/support_report.hpp"

namespace qyx::api {

// Builds the report inside the request itself, so the caller waits until the build has succeeded
// or failed.
net::Response handle_support_report(const AppState&, net::Request&) {
  auto report = ops::build_support_report();
  if (!report) return net::Response::text(500, report.error());
  return net::Response::json(200, *report);
}

}  // namespace qyx::api
