// The turn routes of the chats API: send and resume answer with the turn's event stream; cancel
// and unlock stop a running generation.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"
#include "runner/generation.hpp"

namespace qyx::api {

net::Response handle_send_message(const api::AppState& state, net::Request& req);
net::Response handle_resume_chat(const api::AppState& state, net::Request& req);
net::Response handle_cancel_generation(const api::AppState& state, net::Request& req);
net::Response handle_unlock_chat(const api::AppState& state, net::Request& req);

// The same four over explicit turn services (tests give their own turn neighbours).
net::Response send_message(const runner::TurnServices& services, net::Request& req);
net::Response resume_chat(const runner::TurnServices& services, net::Request& req);
net::Response cancel_generation(const runner::TurnServices& services, net::Request& req);
net::Response unlock_chat(const runner::TurnServices& services, net::Request& req);

}  // namespace qyx::api
