#include "search/web_search.hpp"

#include <mutex>

namespace qyx::search {

namespace {

std::mutex g_mu;
WebSearchFn g_fn;

}  // namespace

WebSearchResult web_search(std::string_view query, std::size_t count) {
  WebSearchFn fn;
  {
    std::lock_guard lk(g_mu);
    fn = g_fn;
  }
  if (!fn) return std::unexpected(std::string(kWebSearchUnavailable));
  return fn(query, count);
}

void install_web_search(WebSearchFn fn) {
  std::lock_guard lk(g_mu);
  g_fn = std::move(fn);
}

}  // namespace qyx::search
