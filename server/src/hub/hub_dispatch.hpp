// Handing a job to the connected desktop client and waiting for its result. The hub owns the
// real implementation; the turn's helpers see only this interface, so tests can play the client.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace qyx::hub {

class HubDispatch;
using HubDispatchPtr = std::shared_ptr<HubDispatch>;

class HubDispatch {
 public:
  virtual ~HubDispatch() = default;
  // The same hub with every job queued for the desktop client `client` only (the id that the
  // page of a turn sends as X-QYX-Client, and that the client's polls name); empty: a client
  // on the server's own machine. Null when this hub does not tell clients apart.
  virtual HubDispatchPtr for_client(const std::string& /*client*/) const { return nullptr; }
  // The client this hub is bound to; empty when none (a client of the server's own machine).
  virtual std::string routed_client() const { return {}; }
  // Sends a job of `kind` with `args` to a connected client and waits for the value it posts
  // back. A limit below 30 s counts as 30. Fails with a text when no client is connected, the
  // client goes away or reports an error, the limit passes, or `stop` is raised (the caller
  // dropped the wait; what becomes of the queued job is the hub's).
  virtual std::expected<nlohmann::json, std::string> dispatch_job(std::string_view kind, const nlohmann::json& args,
                                                                  std::uint64_t limit_secs, std::stop_token stop) = 0;
};

// The shortest limit a job gets.
inline constexpr std::uint64_t kMinJobSecs = 30;

// `hub` bound to `client` (HubDispatch::for_client), or `hub` itself when it does not tell
// clients apart; null stays null.
inline HubDispatchPtr route_to_client(const HubDispatchPtr& hub, const std::string& client) {
  if (!hub) return hub;
  auto routed = hub->for_client(client);
  return routed ? routed : hub;
}

}  // namespace qyx::hub
