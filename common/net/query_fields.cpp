#include "common/net/query_fields.hpp"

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
    if (!out.emplace(key, value).second) return refuse("duplicate", key);
  }
  for (const auto& f : fields)
    if (f.required && !out.contains(f.name)) return refuse("missing", f.name);
  return out;
}

}  // namespace qyx::net
