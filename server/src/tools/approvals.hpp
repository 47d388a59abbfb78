// Approvals (QYX_APPROVALS "1"): a command job whose command looks destructive waits for the
// user's decision, announced on the turn's stream as an `approval` event and answered through
// POST /api/approvals/{token}. One process-wide map from token to the waiting call's reply
// slot, locked only for one insertion or removal; an entry lives exactly as long as its wait.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "llm/turn_event.hpp"

namespace qyx::tools {

// How long a call waits for the decision.
inline constexpr std::chrono::seconds kApprovalWait{180};

// The jobs that run a command line on the user's machine (their `cmd`).
bool is_command_job(std::string_view job);

// "опасная команда: " and the first risky pattern in the lower-cased `cmd` of a command job;
// nothing when approvals are off, the job runs no command, or no pattern matches.
std::optional<std::string> approval_needed(std::string_view job, const nlohmann::json& args);

enum class ApprovalDecision { Allowed, Refused, Stopped };

// Announces the pending decision on `events` (a closed stream is ignored) and waits for it up to
// `wait`. False, no answer in time and a replaced entry are refusals; a raised `stop` ends the
// wait with Stopped. Either way the token's entry is gone when this returns.
ApprovalDecision wait_for_approval(std::string_view tool, const nlohmann::json& args, const std::string& reason,
                                   llm::EventSender events, std::stop_token stop,
                                   std::chrono::milliseconds wait = kApprovalWait);

// Hands `allow` to the call waiting on `token`; true when one was waiting and got it.
bool decide_approval(const std::string& token, bool allow);

// The tokens waiting now (for tests and the admin view).
std::size_t pending_approvals();

}  // namespace qyx::tools
