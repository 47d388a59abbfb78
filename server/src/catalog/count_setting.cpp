/*
 * Reads a count from the environment; text that fails to parse gives the caller's default just as
 * an unset variable does.
 */
#include "catalog/count_setting.hpp"

#include <limits>

#include "common/core/env.hpp"
#include "common/core/strings.hpp"

namespace qyx::catalog {

std::uint64_t count_setting(const char* name, std::uint64_t def) {
  const auto value = core::env_get(name);
  if (!value) return def;
  return core::parse_unsigned(*value, std::numeric_limits<std::uint64_t>::max()).value_or(def);
}

}  // namespace qyx::catalog
