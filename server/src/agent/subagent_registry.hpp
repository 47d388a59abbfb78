// The sub-agent registry (records from spawn to finish, kill, listings and the hand-over of
// finished results to the parent turn), the built-in role presets and the slot-limit size.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_executor.hpp"
#include "common/rt/cancel_cell.hpp"
#include "common/rt/fair_semaphore.hpp"

namespace qyx::agent {

struct SubagentRecord {
  std::string id;  // also the registry key
  std::string parent;  // chat id of the spawning chat
  std::string child_chat_id;
  std::string title;
  std::string role;
  std::string output;  // final text; empty until done
  std::string error;  // empty unless the turn failed
  std::chrono::steady_clock::time_point created{};
  // When it reached "done", "killed" or "error"; its run time ends there.
  std::optional<std::chrono::steady_clock::time_point> finished;
  std::string status = "queued";  // "queued", "running", "done", "killed" or "error"
  SharedCellPtr<nlohmann::json> usage;  // the turn's usage totals, shared with the running turn
  std::shared_ptr<rt::CancelCell> cancel;  // setting it ends the turn with "cancelled"
  std::uint64_t tokens = 0;  // 0 while not finished
  bool delivered = false;  // its result went to the parent turn
};

// Characters of `output` a finished-result record carries.
inline constexpr std::size_t kSubagentResultOutputChars = 1500;
// Characters of `output` a listing entry carries.
inline constexpr std::size_t kSubagentListOutputChars = 4000;

// hit + miss + out of a usage-totals object; a member missing or not an unsigned integer counts 0.
std::uint64_t subagent_usage_tokens(const nlohmann::json& usage);
// The same, read under the cell's lock; 0 without a cell.
std::uint64_t subagent_usage_tokens(const SharedCellPtr<nlohmann::json>& usage);

// One listing entry of a record: id, parent, child_chat_id, title, role, status, error,
// elapsed_ms (whole milliseconds from `created` to `finished` for a finished record, else to
// `now`; 0 when that is earlier), tokens (the
// stored total, else the usage cell's hit + miss + out, read under the cell's lock) and the first
// 4000 characters of output, never a character cut in two. All texts are copies.
nlohmann::json subagent_list_entry(const SubagentRecord& r, std::chrono::steady_clock::time_point now);

// One map behind one lock; every operation holds the lock for its own lookup or change only.
class SubagentRegistry {
 public:
  // Enters a new record: status "queued", created now, empty output and error, tokens 0, not
  // delivered, a fresh usage cell (an empty object) and a fresh cancel cell. A record with the
  // same id is replaced. Returns a copy, whose handles the spawner passes to the thread.
  SubagentRecord insert_subagent(std::string id, std::string parent, std::string child_chat_id,
                                 std::string title, std::string role);

  // A copy of the record; its handles refer to the same usage cell and cancel cell.
  std::optional<SubagentRecord> get_subagent(std::string_view id) const;

  // subagent_list_entry of each record (all, or those whose parent is `parent`, bytes compared),
  // the longest running first, at one reading of the clock.
  std::vector<nlohmann::json> list_subagents(std::optional<std::string_view> parent = std::nullopt) const;

  // A queued or running record becomes "killed" and its cancel cell is set; true when it did.
  bool kill_subagent(std::string_view id);

  // The thread got its permit: a queued record becomes "running". False when the record was
  // killed, so the sub-agent must not run; a missing record is not recreated and gives true.
  bool mark_subagent_running(std::string_view id);

  // The turn returned its final text: "done" with the output and tokens. False (and nothing
  // changed) when the record is no longer there.
  bool record_subagent_done(std::string_view id, std::string output, std::uint64_t tokens);
  // The turn failed: "killed" when the text is exactly "cancelled", else "error"; the text goes
  // to `error`. False (and nothing changed) when the record is no longer there.
  bool record_subagent_failed(std::string_view id, std::string error, std::uint64_t tokens);

  // The finished (neither queued nor running), not yet delivered records of `parent`, each
  // marked delivered: id, title, role, status, tokens, child_chat_id and the first 1500
  // characters of output.
  std::vector<nlohmann::json> subagent_result_json(std::string_view parent);

 private:
  mutable std::mutex mu_;
  std::map<std::string, SubagentRecord, std::less<>> records_;
};

// The registry of this process: created on first use and never destroyed, so a sub-agent
// thread still running while the process exits never meets a destroyed map.
SubagentRegistry& subagent_registry();
// The same registry as a shared handle, for threads that hold on to it.
const std::shared_ptr<SubagentRegistry>& subagent_registry_handle();

struct SubagentRolePreset {
  std::string_view id;
  std::string_view title;
  std::string_view system_prompt;
  std::optional<std::string_view> tool_hint;
};

// The built-in preset of a role id (compared exactly), or nothing.
std::optional<SubagentRolePreset> subagent_role_preset(std::string_view role);

// Permits of the slot limit for a QYX_SUBAGENT_MAX value: unsigned decimal with an optional
// leading "+", no trimming; 0 gives 1, above 32 gives 32, unset or unparsable gives 4.
std::size_t subagent_max_from(std::optional<std::string_view> value);
// The same for the environment variable, read once per process.
std::size_t subagent_max();
// The process's slot limit of sub-agent turns, created on first use with subagent_max()
// permits, handed out first come first served.
rt::FairSemaphore& subagent_slots();

}  // namespace qyx::agent
