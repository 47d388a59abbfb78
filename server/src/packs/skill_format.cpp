/*
 * Splits the list values of skill front matter and checks skill names. Both functions trim Unicode
 * spaces and return lower case, and neither keeps state.
 */
#include "packs/skill_format.hpp"

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::packs {

namespace {

std::string_view strip_all(std::string_view v, char c) {
  while (!v.empty() && v.front() == c) v.remove_prefix(1);
  while (!v.empty() && v.back() == c) v.remove_suffix(1);
  return v;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::vector<std::string> parse_skill_list(std::string_view value) {
  while (!value.empty() && (value.front() == '[' || value.front() == ']')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '[' || value.back() == ']')) value.remove_suffix(1);
  std::vector<std::string> out;
  std::size_t pos = 0;
  // With <= an empty value still makes one pass, whose empty item is dropped below.
  while (pos <= value.size()) {
    std::size_t end = value.find_first_of(",;|", pos);
    if (end == std::string_view::npos) end = value.size();
    // Spaces go first, then double quotes, then single ones: ["A", 'b'] gives a and b.
    std::string_view item = strip_all(strip_all(core::trim_unicode(value.substr(pos, end - pos)), '"'), '\'');
    if (!item.empty()) out.push_back(core::unicode_lower(item));
    pos = end + 1;
  }
  return out;
}

std::expected<std::string, std::string> validate_skill_name(std::string_view name) {
  std::string_view n = core::trim_unicode(name);
  // The limit counts bytes after trimming; for names that pass the next check, bytes and
  // characters are the same.
  if (n.empty() || n.size() > 80) return std::unexpected(std::string("имя скилла: 1..80 символов"));
  for (char c : n)
    if (!name_char(c)) return std::unexpected(std::string("имя скилла: только a-z, 0-9, -, _"));
  // Upper case is accepted but lowered, so callers must use the returned name, not their argument.
  return core::ascii_lower(n);
}

}  // namespace qyx::packs
