// The change review of the git dispatcher: the change set of the project's work tree summed up
// with a risk level (cross_check_brief), the project's type check joined with the state of the
// work tree and the files the changes may impact (cross_check_verdict), and the type check
// alone (precheck). git runs on the user's machine; the code index is read on the server.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// Not mine for any other name.
tools::ArmReply review_tool(const T2Call& call);

// "test", "migration", "security", "docs", "generated" or "code" for a changed path (judged on
// its lower-cased form).
std::string change_kind(std::string_view path);

// The brief of a change set from git's outputs: `numstat` (git diff --numstat), `status` (git
// status --porcelain) and `stat` (git diff --stat), for the range text shown.
nlohmann::json change_brief(std::string_view numstat, std::string_view status, std::string_view stat,
                            const std::string& range);

}  // namespace qyx::tier2
