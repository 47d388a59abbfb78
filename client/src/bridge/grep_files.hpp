// The local grep: lines of the UTF-8 files under a folder (or of one file) that a regular
// expression of the RE2 family matches, at most 200, skipping build output, dependency and
// repository folders and files above 2,000,000 bytes.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qyx::client::bridge {

// {"matches": [{file, line, text}], "truncated"} or {"error": "bad regex"}. A glob filter that
// does not compile is ignored.
nlohmann::json grep_files(const std::string& root, std::string_view pattern,
                          const std::optional<std::string>& glob);

}  // namespace qyx::client::bridge
