// Structural search and rewrite with ast-grep on the user's machine: the client's own search
// job, a rewrite plan, and the preview-then-apply edit.
#pragma once
#include <optional>
#include <string>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// ast_grep_search, ast_grep_rewrite, structural_edit; nothing for any other name.
std::optional<tools::ArmReply> ast_grep_tools(const T2Call& call, const std::string& base);

}  // namespace qyx::tier2
