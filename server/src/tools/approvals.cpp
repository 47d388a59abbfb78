/*
 * Holds a risky command until someone decides on it. approval_needed picks out the command;
 * wait_for_approval files a one-shot sender under a fresh token, announces the token and blocks on
 * the receiver; decide_approval, called from another thread, takes the sender out and sets it.
 * Removal under the mutex settles who owns an entry, so a token is decided at most once.
 */
#include "tools/approvals.hpp"

#include <map>
#include <mutex>

#include "common/core/ids.hpp"
#include "common/core/strings.hpp"
#include "common/rt/one_shot.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {
namespace {

struct ApprovalMap {
  std::mutex mu;
  std::map<std::string, rt::OneShotSender<bool>> pending;
};

ApprovalMap& approvals() {
  static ApprovalMap map;
  return map;
}

// The token's reply slot, taken out of the map; nothing when it is not there.
std::optional<rt::OneShotSender<bool>> take_entry(const std::string& token) {
  auto& m = approvals();
  std::lock_guard lk(m.mu);
  auto it = m.pending.find(token);
  if (it == m.pending.end()) return std::nullopt;
  // Moved out before the erase, which would destroy the sender.
  std::optional<rt::OneShotSender<bool>> slot(std::move(it->second));
  m.pending.erase(it);
  return slot;
}

}  // namespace

bool is_command_job(std::string_view job) { return job == "local_exec" || job == "run_command"; }

std::optional<std::string> approval_needed(std::string_view job, const nlohmann::json& args) {
  if (!env_flag_is_one("QYX_APPROVALS") || !is_command_job(job)) return std::nullopt;
  const std::string cmd = core::ascii_lower(arg_text(args, "cmd").value_or(""));
  static constexpr std::string_view kPatterns[] = {
      "rm -rf", "rm -fr",   "del /f",           "del /s",           "rd /s",      "remove-item -recurse",
      "format ", "shutdown", "git push --force", "git reset --hard", "drop table", "truncate table"};
  // Plain substring search in table order: "RM -RF x; shutdown" reports "rm -rf". The blank that
  // ends "format " keeps "--format=%h" from matching.
  for (std::string_view p : kPatterns)
    if (core::contains(cmd, p)) return "опасная команда: " + std::string(p);
  return std::nullopt;
}

ApprovalDecision wait_for_approval(std::string_view tool, const nlohmann::json& args, const std::string& reason,
                                   llm::EventSender events, std::stop_token stop, std::chrono::milliseconds wait) {
  const std::string token = core::uuid_v4_hex();
  auto [tx, rx] = rt::one_shot<bool>();
  {
    // Declared before the lock so that it is destroyed after it: a replaced sender is dropped with
    // the mutex already free.
    std::optional<rt::OneShotSender<bool>> replaced;  // refuses whoever waited on it
    auto& m = approvals();
    std::lock_guard lk(m.mu);
    auto& slot = m.pending[token];
    replaced.emplace(std::move(slot));
    slot = std::move(tx);
  }
  // Sent only once the entry is in the map, since a decision can arrive as soon as the token is
  // known.
  llm::send_event(events, "approval",
                     {{"command", arg_text(args, "cmd").value_or("")},
                      {"reason", reason},
                      {"token", token},
                      {"tool", std::string(tool)}},
                     stop);
  std::optional<bool> got;
  auto st = rx.recv_until(got, std::chrono::steady_clock::now() + wait, stop);
  // Taking the entry out also makes a later decision for this token return false.
  if (st == rt::OneShotStatus::Timeout || st == rt::OneShotStatus::Stopped) {
    // A decision posted in between took the entry and set the slot: it still counts.
    if (!take_entry(token)) st = rx.recv_until(got, std::chrono::steady_clock::now(), {});
  }
  if (st == rt::OneShotStatus::Ready) return *got ? ApprovalDecision::Allowed : ApprovalDecision::Refused;
  if (st == rt::OneShotStatus::Stopped) return ApprovalDecision::Stopped;
  // A timeout and a dropped sender both end here, so silence never permits a command.
  return ApprovalDecision::Refused;
}

bool decide_approval(const std::string& token, bool allow) {
  auto slot = take_entry(token);
  if (!slot) return false;
  slot->set(allow);
  return true;
}

std::size_t pending_approvals() {
  auto& m = approvals();
  std::lock_guard lk(m.mu);
  return m.pending.size();
}

}  // namespace qyx::tools
