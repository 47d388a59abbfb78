// Running a batch spec against a git repository on the user's machine: batch_preview in a
// throw-away detached worktree, batch_apply on a new branch with a commit and a run record.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// The per-step limit: a non-negative integer `timeout_ms` clamped to 1000..600000, else 120000.
std::uint64_t step_timeout_ms(const nlohmann::json& args);
// "batch/" + the name's ASCII slug ("spec" when nothing is left) + "-" + 8 random hex digits.
std::string batch_branch_name(std::string_view name);
// `prefix` + 32 random hex digits in the server's temporary folder (TMPDIR, else /tmp).
std::string batch_worktree_path(std::string_view prefix);

// The tool's result; BatchStopped when the call's stop token ended a wait.
nlohmann::json batch_preview(const T2Call& call);
// The same; with approvals on, the user's refusal.
nlohmann::json batch_apply(const T2Call& call);

// The approval of a tool that changes branches or remotes (QYX_APPROVALS "1", yolo off):
// nothing when it may go on, else the result that ends the call. BatchStopped when stopped.
std::optional<nlohmann::json> batch_approval(const T2Call& call, const std::string& reason);

}  // namespace qyx::tier2
