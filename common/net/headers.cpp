/*
 * Keeps fields in one vector searched from the front, so repeated names stay separate entries.
 */
#include "common/net/headers.hpp"

namespace qyx::net {

// The view points into the stored field; a later change to the fields can leave it dangling.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) out.emplace_back(v);
  return out;
}

void Headers::set(std::string name, std::string value) {
  // Must precede the move of name; the new field then goes last.
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

}  // namespace qyx::net
