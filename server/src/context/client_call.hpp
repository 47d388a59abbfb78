// One job handed to the connected desktop client with a deadline of the caller's own: the hub's
// answer when it comes in time, a time-out otherwise. At the deadline the dispatch's stop token
// is raised, so the hub drops the job instead of keeping it pending for its own long limit.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "hub/hub_dispatch.hpp"

namespace qyx::context {

// The hub's own limit for such a job.
inline constexpr std::uint64_t kClientJobLimitSecs = 900;
inline constexpr const char* kClientCallTimeout = "client call timed out";

// The client's JSON answer or the hub's error text unchanged; kClientCallTimeout when the
// deadline passes first (a deadline already passed still takes an answer ready at once); "no
// hub" without one. Blocks.
std::expected<nlohmann::json, std::string> call_client(const hub::HubDispatchPtr& hub, std::string_view job,
                                                       const nlohmann::json& args,
                                                       std::chrono::steady_clock::time_point deadline);

}  // namespace qyx::context
