// Model text as words of the rg and git lines the tier-2 tools send to the client: quoted as
// one shell word, and never read as an option (a leading "-" would make `--pre=` run a
// program). Also the readers of client answers these tools share.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qyx::tier2 {

// The text begins with "-".
bool option_like(std::string_view text) noexcept;
// An rg pattern word: the quoted text, with "-e " before it when it begins with "-".
std::string rg_pattern_word(std::string_view pattern);
// A folder word: the quoted folder, "./" put before one that begins with "-".
std::string folder_word(std::string_view folder);
// {"error": "<tool>: недопустимая ревизия"}: a revision that would be an option runs no git.
nlohmann::json bad_revision(std::string_view tool);

// The answer's `stdout` when it is a text; "" for anything else (a failed job, an error object).
std::string stdout_of(const nlohmann::json& answer);
// A copy of the member as it came; null when the value is no object or lacks it.
nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key);

}  // namespace qyx::tier2
