#include "api/search_routes.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "api/chat_frame.hpp"
#include "common/net/query_fields.hpp"
#include "store/chat_search.hpp"

namespace qyx::api {

namespace {

constexpr std::size_t kDefaultLimit = 30;
constexpr std::size_t kMaxLimit = 200;

// An unsigned decimal number (a leading "+" allowed) clamped to 1..200; anything else, a
// number too large for 64 bits included, gives 30.
std::size_t effective_limit(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return kDefaultLimit;
  return v == 0 ? 1 : v > kMaxLimit ? kMaxLimit : static_cast<std::size_t>(v);
}

}  // namespace

net::Response handle_search_chats(const AppState& state, net::Request& req) {
  auto fields = net::query_fields(req, {{"q", false}, {"limit", false}});
  if (!fields) return fields.error();
  auto field = [&](std::string_view key) {
    auto it = fields->find(key);
    return it != fields->end() ? it->second : std::string();
  };
  const std::string query = field("q");
  auto limit_it = fields->find("limit");
  const std::size_t limit = limit_it != fields->end() ? effective_limit(limit_it->second) : kDefaultLimit;
  return guarded([&]() -> net::Response {
    // The store reads through its search connection; a failed read is the store's error, never
    // a shorter list.
    auto hits = store::search_chats(*state.store, query, limit);
    if (!hits) return net::error_reply(500, hits.error().message);
    // "results" before "query"; the query is echoed as received (bytes that are not UTF-8
    // become U+FFFD, the only way JSON can carry them).
    const auto repair = nlohmann::json::error_handler_t::replace;
    return net::Response::json_text(200, "{\"results\":" + nlohmann::json(std::move(*hits)).dump(-1, ' ', false, repair) +
                                             ",\"query\":" + nlohmann::json(query).dump(-1, ' ', false, repair) + "}");
  });
}

}  // namespace qyx::api
