// Environment settings. Every call reads the environment afresh, so a variable set during
// start-up is seen by all later readers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::core {

// The variable's value; unset and not-valid-UTF-8 values both count as unset.
std::optional<std::string> env_get(const char* name);

// True only when the variable's whole value equals `value` (no trimming).
bool env_equals(const char* name, std::string_view value);

// The usual on/off rule: on when unset; off for "0" or "false" in any case.
bool env_switch(const char* name);
// The same rule on the value as it stands, nothing trimmed: off only for exactly "0" or "false"
// in any case, so " 0" counts as on.
bool env_flag_default_on(const char* name);

// A whole decimal number in [lo, hi], or the default when unset or unparsable.
std::int64_t env_number(const char* name, std::int64_t def, std::int64_t lo, std::int64_t hi);

void env_set(const char* name, const std::string& value);

}  // namespace qyx::core
