// POST /api/approvals/{token}: the user's decision on a risky command that waits in a turn.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// The body; `allow` is required.
struct ApprovalReq {
  bool allow = false;
};

// {"allow": the decision, "ok": whether a waiting call received it}.
net::Response post_approval(const AppState& state, net::Request& req);

}  // namespace qyx::api
