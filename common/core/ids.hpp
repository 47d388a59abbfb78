// Identifiers: random ids and the check that an id may name a file.
#pragma once
#include <string>
#include <string_view>

namespace qyx::core {

// Random version-4 UUID as 32 lower-case hex digits.
std::string uuid_v4_hex();

// 1 to 64 characters of [A-Za-z0-9_-] and not "." or "..": such an id can be used as a file
// name inside a folder without leaving it.
bool is_safe_id(std::string_view id);

}  // namespace qyx::core
