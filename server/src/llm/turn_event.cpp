#include "llm/turn_event.hpp"

#include "common/core/json_write.hpp"
#include "common/core/redact_json.hpp"

namespace qyx::llm {

std::optional<TurnEvent> TurnEvent::make(std::string_view name, const nlohmann::json& data) {
  if (name.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return TurnEvent{std::string(name), core::json_compact(data)};
}

std::string TurnEvent::frame() const {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

bool send_event(EventSender& events, std::string_view name, nlohmann::json members, std::stop_token stop) {
  if (!members.is_object()) members = nlohmann::json::object();
  members["type"] = std::string(name);
  // An endpoint that echoes a key in its error text must not put it on the page.
  core::mask_known_secrets_in(members);
  auto ev = TurnEvent::make(name, members);
  if (!ev) return false;
  return events.send(std::move(*ev), stop) == rt::SendResult::Sent;
}

}  // namespace qyx::llm
