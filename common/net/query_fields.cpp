/*
 * Picks the declared fields out of a decoded query and reads numbers from text, answering 400 at
 * the first problem found. Duplicates are noticed while collecting and missing fields only
 * afterwards, so a query with both is refused for the duplicate.
 */
#include "common/net/query_fields.hpp"

#include <charconv>

namespace qyx::net {

std::expected<std::map<std::string, std::string, std::less<>>, ErrorReply> query_fields(
    const Request& req, std::initializer_list<QueryField> fields) {
  auto refuse = [](std::string_view what, std::string_view name) {
    return std::unexpected(error_reply(400, "Failed to deserialize query string: " + std::string(what) + " field `" +
                                                std::string(name) + "`"));
  };
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [key, value] : req.query) {
    bool declared = false;
    for (const auto& f : fields) declared = declared || f.name == key;
    if (!declared) continue;
    // emplace leaves an existing key alone and reports false, which is how a second value shows.
    if (!out.emplace(key, value).second) return refuse("duplicate", key);
  }
  for (const auto& f : fields)
    if (f.required && !out.contains(f.name)) return refuse("missing", f.name);
  return out;
}

std::expected<std::uint64_t, ErrorReply> query_unsigned(std::string_view text) {
  auto refuse = [](const char* why) {
    return std::unexpected(error_reply(400, std::string("Failed to deserialize query string: ") + why));
  };
  if (text.empty()) return refuse("cannot parse integer from empty string");
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) return refuse("number too large to fit in target type");
  // from_chars stops at the first non-digit, so "12a" leaves ptr short of end; a lone "+" is empty
  // by now and sets ec.
  if (ec != std::errc() || ptr != end) return refuse("invalid digit found in string");
  return value;
}

}  // namespace qyx::net
