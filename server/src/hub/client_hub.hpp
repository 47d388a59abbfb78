// The real hub: hands a job to the least loaded live desktop client of the registry, waits for
// its answer within the job's deadline while watching the client's heartbeats, and fails over
// to the next client when one goes away. Callers wait on their own thread; nothing else runs.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "hub/client_registry.hpp"
#include "hub/hub_dispatch.hpp"

namespace qyx::hub {

// The failure texts a dispatch answers with.
inline constexpr const char* kNoClientText = "нет подключённого клиента (запусти qyx-client и укажи сервер)";
inline constexpr const char* kNoLiveClientText = "нет живого клиента";
inline constexpr const char* kClientGoneText = "клиент отключён";
inline constexpr const char* kNoAnswerText = "клиент не ответил";
inline constexpr const char* kDeadlineText = "tool timeout: deadline exceeded";
inline constexpr const char* kHeartbeatLostText = "клиент отключён (heartbeat)";
inline constexpr const char* kAbandonedText = "ожидание клиента прервано";

// Whether a dispatch's failure says that no client is connected or alive at all (the job was
// never run), as opposed to a client that took it and failed or went away.
inline bool is_no_client_text(std::string_view text) { return text == kNoClientText || text == kNoLiveClientText; }

// Every caller but the background jobs passes this limit.
inline constexpr std::uint64_t kHubCallSecs = 900;

struct HubRequest {
  std::string name;
  nlohmann::json args;
  std::uint64_t limit_secs = kHubCallSecs;
  // The desktop client the job is for (its id as its page and its polls send it): only its
  // pollers get the job. Empty, or an id no client has named itself with: a client that
  // registered from the server's own machine.
  std::string client;
};

// `QYX_CLIENT_HEARTBEAT_TIMEOUT` in whole seconds (an optional "+", digits only), else 120.
std::uint64_t heartbeat_limit_secs();

// The client's answer, unchanged, or one of the failure texts above. A raised `stop` ends the
// wait at once with kAbandonedText and marks the job cancelled: a poll skips it, and a client
// already running it ends its processes. The registry's closing (the server stops) counts as
// a raised `stop`.
std::expected<nlohmann::json, std::string> hub_dispatch_job(ClientRegistry& reg, const HubRequest& req,
                                                             std::stop_token stop = {});

class ClientHub final : public HubDispatch {
 public:
  explicit ClientHub(ClientRegistryPtr reg, std::string client = {}) : reg_(std::move(reg)), client_(std::move(client)) {}
  std::expected<nlohmann::json, std::string> dispatch_job(std::string_view kind, const nlohmann::json& args,
                                                          std::uint64_t limit_secs, std::stop_token stop) override;
  HubDispatchPtr for_client(const std::string& client) const override;
  std::string routed_client() const override { return client_; }
  const ClientRegistryPtr& registry() const { return reg_; }

 private:
  ClientRegistryPtr reg_;
  std::string client_;
};

// The operations other areas call the hub through, all with the 900 s limit. A null hub counts
// as no client connected.
std::expected<nlohmann::json, std::string> call_client_for_tools(HubDispatch* hub, std::string_view name,
                                                                  const nlohmann::json& args, std::stop_token stop = {});

}  // namespace qyx::hub
