// git history and the project's tests on the user's machine: the log with patches
// (git_log_diff), diffs whose lines match a pattern (git_diff_search), the commits between a
// good and a bad revision (debug_bisect) and the whole test suite (run_tests_for,
// run_affected_tests). Each builds one line and runs it in the project folder.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// Not mine for any other name.
tools::ArmReply history_tool(const T2Call& call);

// The line and time limit of a tool of this group; an error object for a revision that would
// be an option; nothing for a name of another group.
struct HistoryLine {
  std::string line;
  std::uint64_t timeout_ms = 0;
};
std::optional<std::expected<HistoryLine, nlohmann::json>> history_line(std::string_view tool, const nlohmann::json& args,
                                                                       const std::string& project);

}  // namespace qyx::tier2
