/*
 * Hands the chat store to the report builder and returns its result as JSON.
 */
#include "api/quality_routes.hpp"

#include "api/chat_frame.hpp"
#include "ops/quality.hpp"

namespace qyx::api {

net::Response handle_get_quality_report(const AppState& state, net::Request&) {
  return guarded([&] { return json_answer(ops::build_quality_report(state.store)); });
}

}  // namespace qyx::api
