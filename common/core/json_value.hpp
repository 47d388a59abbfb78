// Small readers and writers of generic JSON values: a member as text or as an unsigned count,
// and options and numbers written as null when absent or not finite.
#pragma once
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace qyx::core {

// The member when it is a text; "" when it is missing, of another type, or `obj` is not an object.
inline std::string string_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member as an unsigned count: a JSON integer that is not negative, whichever way the
// library stores it (a literal 5 is kept signed, a parsed 5 unsigned). Nothing for a missing
// member, another type, a fraction or a non-object.
inline std::optional<std::uint64_t> count_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto n = it->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// A copy of the member; null when it is missing or `obj` is not an object.
inline nlohmann::json member_or_null(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nlohmann::json() : *it;
}

inline nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }
inline nlohmann::json finite_or_null(const std::optional<double>& v) { return v ? finite_or_null(*v) : nlohmann::json(); }

template <class T>
nlohmann::json value_or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace qyx::core
