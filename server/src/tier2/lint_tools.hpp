// Format and lint of the chat's project with its own tool chain on the user's machine: cargo's
// formatter for a Rust project, else pyflakes over the Python files the server finds there.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

inline constexpr std::size_t kLintDepth = 8;
inline constexpr std::size_t kLintFiles = 400;

// Files below `root` whose extension is `ext` in any case, "/"-separated and relative to `root`,
// in the order the folders list them: at most kLintFiles, no folder deeper than kLintDepth
// levels read, links never followed, tool and build folders and every dot-folder left out.
std::vector<std::string> collect_files_by_ext(const std::filesystem::path& root, std::string_view ext);

// format_and_lint; nothing for any other name.
std::optional<tools::ArmReply> lint_tools(const T2Call& call);

}  // namespace qyx::tier2
