#include "api/chat_turn_routes.hpp"

#include "api/chat_frame.hpp"
#include "common/core/ids.hpp"
#include "common/core/parallel.hpp"
#include "common/core/record_reader.hpp"
#include "common/net/json_body.hpp"
#include "runner/cancel_unlock.hpp"
#include "runner/resume.hpp"
#include "runner/send.hpp"
#include "runner/turn_events.hpp"

namespace qyx::api {

namespace {

runner::TurnServices services_of(const api::AppState& s) { return {s.store, s.hub, s.generations, nullptr}; }

enum class Call { Send, Resume, Stop };

// A turn's services with the hub bound to the desktop client the turn's jobs go to. A send
// names its client (the page's, none through the API) and the chat keeps it; a resume that
// names none, and a stop, go to the client the chat's turn has.
runner::TurnServices turn_services(const api::AppState& s, net::Request& req, Call call) {
  runner::TurnServices services = services_of(s);
  const std::string chat(req.param("id"));
  if (!s.clients || !core::is_safe_id(chat)) return services;
  std::string client = request_client(req);
  if (call == Call::Send || (call == Call::Resume && !client.empty()))
    hub::keep_turn_client(*s.clients, chat, client);
  else if (const std::string kept = hub::turn_client(*s.clients, chat); !kept.empty() || call == Call::Resume)
    client = kept;
  services.hub = hub::route_to_client(s.hub, client);
  return services;
}

net::Response stream_or_refusal(std::expected<llm::EventReceiver, net::ErrorReply> r) {
  if (!r) return r.error();
  return runner::sse_response(std::move(*r));
}

// A turn is prepared (the chat loaded, the prompt assembled and counted) on a thread that ends
// once it is ready: the listener's threads live on between bursts of sends, and each would keep
// the heap and scratch buffers its last preparation filled.
template <class Prepare>
net::Response prepared_stream(Prepare&& prepare) {
  return stream_or_refusal(core::on_own_thread(std::forward<Prepare>(prepare)));
}

}  // namespace

net::Response send_message(const runner::TurnServices& services, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  // The body is read before the chat is looked up: a malformed request is refused as such.
  auto body = net::json_body<runner::SendReq>(
      req, [](std::string_view t) { return core::read_json_text<runner::SendReq>(t); });
  if (!body) return body.error();
  if (auto refusal = unsafe_chat_id(*id)) return *refusal;
  return prepared_stream([&] { return runner::prepare_send(services, *id, std::move(*body)); });
}

net::Response resume_chat(const runner::TurnServices& services, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  return prepared_stream([&] { return runner::prepare_resume(services, *id); });
}

net::Response cancel_generation(const runner::TurnServices& services, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  // An id that could never be a stored chat's is answered as an unknown chat; it names no
  // trace file.
  if (!core::is_safe_id(*id)) {
    runner::cancel_client_jobs(services.hub);
    return json_answer(nlohmann::json{{"cancelled", false}, {"ok", true}});
  }
  auto r = runner::cancel_generation(services, *id);
  if (!r) return net::error_reply(500, r.error());
  return json_answer(nlohmann::json{{"cancelled", *r}, {"ok", true}});
}

net::Response unlock_chat(const runner::TurnServices& services, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  if (!core::is_safe_id(*id))
    runner::cancel_client_jobs(services.hub);
  else if (auto r = runner::unlock_chat(services, *id); !r)
    return net::error_reply(500, r.error());
  return json_answer(nlohmann::json{{"chat", *id}, {"ok", true}});
}

net::Response handle_send_message(const api::AppState& s, net::Request& req) {
  return send_message(turn_services(s, req, Call::Send), req);
}
net::Response handle_resume_chat(const api::AppState& s, net::Request& req) {
  return resume_chat(turn_services(s, req, Call::Resume), req);
}
net::Response handle_cancel_generation(const api::AppState& s, net::Request& req) {
  return cancel_generation(turn_services(s, req, Call::Stop), req);
}
net::Response handle_unlock_chat(const api::AppState& s, net::Request& req) {
  return unlock_chat(turn_services(s, req, Call::Stop), req);
}

}  // namespace qyx::api
