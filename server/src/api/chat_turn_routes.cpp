#include "api/chat_turn_routes.hpp"

#include "common/core/ids.hpp"
#include "common/core/record_reader.hpp"
#include "common/net/json_body.hpp"
#include "runner/cancel_unlock.hpp"
#include "runner/resume.hpp"
#include "runner/send.hpp"

namespace qyx::api {

namespace {

runner::TurnServices services_of(const api::AppState& s) { return {s.store, s.hub, s.generations, nullptr}; }

net::Response stream_or_refusal(std::expected<runner::EventReceiver, net::ErrorReply> r) {
  if (!r) return r.error();
  return runner::sse_response(std::move(*r));
}

}  // namespace

net::Response send_message(const runner::TurnServices& services, net::Request& req) {
  const std::string id(req.param("id"));
  if (!core::is_safe_id(id)) return net::error_reply(404, "chat not found");
  auto body = net::json_body<runner::SendReq>(
      req, [](std::string_view t) { return core::read_json_text<runner::SendReq>(t); });
  if (!body) return body.error();
  return stream_or_refusal(runner::prepare_send(services, id, std::move(*body)));
}

net::Response resume_chat(const runner::TurnServices& services, net::Request& req) {
  return stream_or_refusal(runner::prepare_resume(services, std::string(req.param("id"))));
}

net::Response cancel_generation(const runner::TurnServices& services, net::Request& req) {
  const std::string id(req.param("id"));
  // An id that could never be a stored chat's is answered as an unknown chat; it names no
  // trace file.
  if (!core::is_safe_id(id)) {
    runner::cancel_client_jobs(services.hub);
    return net::Response::json(200, nlohmann::json{{"cancelled", false}, {"ok", true}});
  }
  auto r = runner::cancel_generation(services, id);
  if (!r) return net::error_reply(500, r.error());
  return net::Response::json(200, nlohmann::json{{"cancelled", *r}, {"ok", true}});
}

net::Response unlock_chat(const runner::TurnServices& services, net::Request& req) {
  const std::string id(req.param("id"));
  if (!core::is_safe_id(id))
    runner::cancel_client_jobs(services.hub);
  else if (auto r = runner::unlock_chat(services, id); !r)
    return net::error_reply(500, r.error());
  return net::Response::json(200, nlohmann::json{{"chat", id}, {"ok", true}});
}

net::Response handle_send_message(const api::AppState& s, net::Request& req) { return send_message(services_of(s), req); }
net::Response handle_resume_chat(const api::AppState& s, net::Request& req) { return resume_chat(services_of(s), req); }
net::Response handle_cancel_generation(const api::AppState& s, net::Request& req) {
  return cancel_generation(services_of(s), req);
}
net::Response handle_unlock_chat(const api::AppState& s, net::Request& req) { return unlock_chat(services_of(s), req); }

}  // namespace qyx::api
