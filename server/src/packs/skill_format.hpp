// The two readers of SKILL.md values beside the front-matter parser: list values and the names
// that the skill file operations accept.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::packs {

// `tags`, `triggers`, `related`: "[" and "]" off both ends, split at ",", ";" and "|", each
// item trimmed, unquoted (double, then single quotes) and lower-cased; empty items dropped.
std::vector<std::string> parse_skill_list(std::string_view value);

// The trimmed name lower-cased, or "имя скилла: 1..80 символов" (empty, or over 80 bytes) or
// "имя скилла: только a-z, 0-9, -, _" (any other character).
std::expected<std::string, std::string> validate_skill_name(std::string_view name);

}  // namespace qyx::packs
