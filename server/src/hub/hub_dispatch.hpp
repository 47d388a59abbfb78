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

class HubDispatch {
 public:
  virtual ~HubDispatch() = default;
  // Sends a job of `kind` with `args` to a connected client and waits for the value it posts
  // back. A limit below 30 s counts as 30. Fails with a text when no client is connected, the
  // client goes away or reports an error, the limit passes, or `stop` is raised (the caller
  // dropped the wait; what becomes of the queued job is the hub's).
  virtual std::expected<nlohmann::json, std::string> dispatch_job(std::string_view kind, const nlohmann::json& args,
                                                                  std::uint64_t limit_secs, std::stop_token stop) = 0;
};

// The shortest limit a job gets.
inline constexpr std::uint64_t kMinJobSecs = 30;

using HubDispatchPtr = std::shared_ptr<HubDispatch>;

}  // namespace qyx::hub
