/*
 * Keeps two replaceable callbacks behind one mutex. A call copies its callback under the lock and
 * runs the copy after releasing it, so a slow search doesn't hold up an install, and a swap made
 * meanwhile affects only later calls.
 */
#include "search/web_search.hpp"

#include <mutex>

namespace qyx::search {

namespace {

std::mutex g_mu;
WebSearchFn g_fn;
DeepseekFetchFn g_fetch;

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

FetchResult deepseek_fetch(std::string_view url) {
  DeepseekFetchFn fn;
  {
    std::lock_guard lk(g_mu);
    fn = g_fetch;
  }
  if (!fn) return std::unexpected(std::string(kDeepseekFetchNoKey));
  return fn(url);
}

void install_deepseek_fetch(DeepseekFetchFn fn) {
  std::lock_guard lk(g_mu);
  g_fetch = std::move(fn);
}

}  // namespace qyx::search
