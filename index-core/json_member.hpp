// Reading one member of an index document that may have any shape: a value of the wrong type
// counts as absent.
#pragma once
#include <cstdint>

#include <nlohmann/json.hpp>

namespace qyx::index {

// The value of `key` when `obj` is an object that has it, else null.
inline const nlohmann::json& json_member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// The length of the array `key` of `entry`; 0 when it is not one.
inline std::uint64_t array_size(const nlohmann::json& entry, const char* key) {
  const nlohmann::json& v = json_member(entry, key);
  return v.is_array() ? v.size() : 0;
}

}  // namespace qyx::index
