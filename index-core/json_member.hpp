// Reading one member of an index document that may have any shape: a value of the wrong type
// counts as absent.
#pragma once
#include <nlohmann/json.hpp>

namespace qyx::index {

// The value of `key` when `obj` is an object that has it, else null.
inline const nlohmann::json& json_member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

}  // namespace qyx::index
