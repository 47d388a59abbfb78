/*
 * Turns environment variables into text, switches and bounded numbers, with every reader going
 * through env_get, so that a value that is not valid UTF-8 acts as unset in all of them.
 */
#include "common/core/env.hpp"

#include <charconv>
#include <cstdlib>

#include "common/core/strings.hpp"

namespace qyx::core {

std::optional<std::string> env_get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool env_equals(const char* name, std::string_view value) {
  auto v = env_get(name);
  return v && *v == value;
}

bool env_switch(const char* name) {
  auto v = env_get(name);
  if (!v) return true;
  auto t = ascii_lower(trim(*v));
  return !(t == "0" || t == "false");
}

bool env_flag_default_on(const char* name) {
  auto v = env_get(name);
  return !v || !(*v == "0" || iequals(*v, "false"));
}

std::int64_t env_number(const char* name, std::int64_t def, std::int64_t lo, std::int64_t hi) {
  auto v = env_get(name);
  if (!v) return def;
  auto t = trim(*v);
  // from_chars accepts a minus sign but no plus.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // With lo 1 and hi 100, "+7" gives 7 and "500" gives 100, while "7s" and a number too large for
  // 64 bits give def, not a bound.
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return def;
  if (n < lo) return lo;
  if (n > hi) return hi;
  return n;
}

void env_set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace qyx::core
