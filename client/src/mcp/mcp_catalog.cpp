/*
 * Serves the tool lists of the configured MCP servers from a cache, calls single tools and turns
 * their results into plain JSON. A read returns what the cache holds at once and, when that is
 * absent or 120 seconds old, starts one detached refresh, which asks the enabled servers in
 * parallel and stores the combined list. The cache's mutex guards the stored list, its time and
 * the invalidation count, while an atomic flag keeps a second refresh from starting. Tool calls
 * bypass the cache and read the configuration each time.
 */
#include "mcp/mcp_catalog.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_session.hpp"

namespace qyx::client::mcp {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The mutex covers every other member. The cell pairs the catalogue with the time it was stored;
// without a cell, nothing has been listed since the start or the last invalidation.
struct Cache {
  std::mutex mu;
  std::optional<std::pair<Clock::time_point, json>> cell;
  std::uint64_t invalidations = 0;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::chrono::milliseconds listing_limit{75'000};
};

Cache& cache() {
  static Cache c;
  return c;
}

std::atomic<bool> g_refreshing{false};

Clock::time_point cache_now() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  return c.now();
}

// Besides the listing, what the page's edit dialog sends back, so an edit keeps it; secret
// env values go out masked (the save keeps a masked value as stored). An empty one is shown
// empty: the user sees that the token the entry asks for is still missing.
json disabled_entry(const ServerCfg& cfg) {
  json env = json::object();
  for (const auto& [k, v] : cfg.env) env[k] = core::is_credential_name(k) && !v.empty() ? "••••" : v;
  return {{"args", cfg.args},
          {"command", cfg.url.empty() ? cfg.command : cfg.url},
          {"enabled", cfg.enabled},
          {"env", env},
          {"error", nullptr},
          {"name", cfg.name},
          {"note", cfg.note},
          {"oauth_auth_url", cfg.oauth_auth_url},
          {"tools", json::array()},
          {"transport", cfg.transport},
          {"url", cfg.url}};
}

json listing_entry(const ServerCfg& cfg, Clock::time_point deadline) {
  json e = disabled_entry(cfg);
  e["enabled"] = true;
  // An answer without a tools array is no error here: the entry keeps its empty tools and null
  // error.
  auto r = mcp_exchange(cfg, "tools/list", json::object(), {.overall = deadline, .request = std::nullopt});
  if (!r) {
    e["error"] = r.error().cut ? "timeout" : r.error().text;
  } else if (r->is_object() && r->contains("tools") && (*r)["tools"].is_array()) {
    e["tools"] = (*r)["tools"];
  }
  return e;
}

// Every enabled server is listed on its own thread; the ones still running at the limit are
// entered as "timeout" (a stdio one ends itself at the same limit and kills its process).
void refresh_mcp_catalog() {
  // Clears the flag on every way out. Declared first, it is destroyed last, after the new cell is
  // stored and the cache's lock released, so whoever sees the flag clear can already read the
  // result.
  struct ClearFlag {
    ~ClearFlag() { g_refreshing.store(false); }
  } clear_flag;
  std::uint64_t started_at;
  std::chrono::milliseconds limit;
  {
    auto& c = cache();
    std::lock_guard lk(c.mu);
    // Taken before the configuration is read, so an invalidation that comes at any point after
    // that shows up as a different count at the end.
    started_at = c.invalidations;
    limit = c.listing_limit;
  }
  std::vector<json> entries;
  try {
    const auto servers = load_mcp_servers();
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<std::optional<json>> done;
    };
    // Held jointly with the detached threads: one that outlasts the wait still writes into live
    // memory, and its late answer is simply not used.
    auto shared = std::make_shared<Shared>();
    shared->done.resize(servers.size());
    // Uses the real clock, not the replaceable one of the cache, because the wait below measures
    // real time.
    const auto deadline = Clock::now() + limit;
    std::size_t pending = 0;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      if (!servers[i].enabled) {
        shared->done[i] = disabled_entry(servers[i]);
        continue;
      }
      ++pending;
      // The configuration is copied into the thread, since the servers vector dies with this
      // function. Exceptions are turned into an entry inside it, as one leaving a thread would end
      // the program.
      std::thread([shared, i, cfg = servers[i], deadline] {
        json e;
        try {
          e = listing_entry(cfg, deadline);
        } catch (const std::exception& ex) {
          e = disabled_entry(cfg);
          e["enabled"] = true;
          e["error"] = ex.what();
        }
        std::lock_guard lk(shared->mu);
        shared->done[i] = std::move(e);
        shared->cv.notify_all();
      }).detach();
    }
    std::unique_lock lk(shared->mu);
    // A little past the listing's own limit, so a stdio listing reports its own end.
    shared->cv.wait_until(lk, deadline + std::chrono::seconds(2), [&] {
      return std::ranges::all_of(shared->done, [](const auto& d) { return d.has_value(); });
    });
    for (std::size_t i = 0; i < servers.size(); ++i) {
      if (shared->done[i]) {
        entries.push_back(*shared->done[i]);
      } else {
        json e = disabled_entry(servers[i]);
        e["enabled"] = true;
        e["error"] = "timeout";
        entries.push_back(std::move(e));
      }
    }
  } catch (const std::exception&) {
    // The entries gathered so far are stored; the flag is cleared by the guard.
  }
  // Stable, so entries of the same name keep their order from the configuration.
  std::ranges::stable_sort(entries, [](const json& a, const json& b) {
    const std::string an = a.value("name", json("")).is_string() ? a["name"].get<std::string>() : "";
    const std::string bn = b.value("name", json("")).is_string() ? b["name"].get<std::string>() : "";
    return an < bn;
  });
  auto& c = cache();
  std::lock_guard lk(c.mu);
  // Read again at the end, so the age counts from the storing and not from the start of the
  // refresh. Moved back by 120 seconds, the age is already 120 at the next read, which meets the
  // >= test there.
  auto at = c.now();
  // Invalidated while it ran: the result is stored already stale, so the next read refreshes.
  if (c.invalidations != started_at) at -= std::chrono::seconds(120);
  c.cell.emplace(at, json{{"servers", std::move(entries)}});
}

void start_catalog_refresh() {
  // The exchange sets the flag and tells its former value in one step, so of two readers that
  // arrive together only one starts a thread.
  if (g_refreshing.exchange(true)) return;
  try {
    std::thread(refresh_mcp_catalog).detach();
  } catch (...) {
    // No thread started, so no guard will clear the flag; left set, it would block every later
    // refresh.
    g_refreshing.store(false);
  }
}

}  // namespace

void set_catalog_clock(std::function<Clock::time_point()> now) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.now = now ? std::move(now) : [] { return Clock::now(); };
}

void set_listing_limit(std::chrono::milliseconds limit) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.listing_limit = limit;
}

bool catalog_refreshing() { return g_refreshing.load(); }

json get_mcp_catalog() {
  bool refresh = false;
  json out;
  {
    auto& c = cache();
    std::lock_guard lk(c.mu);
    if (!c.cell) {
      refresh = true;
      out = {{"loading", true}, {"servers", json::array()}};
    } else {
      // An old catalogue is still handed out, marked as loading, so the caller has something to
      // show while the refresh runs.
      out = c.cell->second;
      const auto age = c.now() - c.cell->first;
      if (age >= std::chrono::seconds(120)) {
        out["loading"] = true;
        refresh = true;
      }
    }
  }
  if (refresh) start_catalog_refresh();
  return out;
}

void invalidate_mcp_catalog() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  // Dropping the cell makes the next read start over with an empty list; the count tells a refresh
  // already under way that its result is outdated.
  c.cell.reset();
  ++c.invalidations;
}

json mcp_list_tools(const ServerCfg& cfg) { return listing_entry(cfg, cache_now() + std::chrono::milliseconds(75'000)); }

json mcp_call_tool(const std::string& server, const std::string& tool, const json& arguments) {
  const auto servers = load_mcp_servers();
  auto it = std::ranges::find_if(servers, [&](const ServerCfg& s) { return s.name == server; });
  if (it == servers.end()) return {{"error", "mcp server '" + server + "' not found"}};
  if (!it->enabled) return {{"error", "mcp server '" + server + "' disabled"}};
  const json params = {{"arguments", arguments}, {"name", tool}};
  // Stdio and streamable HTTP calls end at QYX_MCP_TIMEOUT; an SSE exchange has its own limits.
  ExchangeLimits limits;
  std::uint64_t secs = 0;
  if (!is_sse_transport(*it)) {
    secs = env_seconds("QYX_MCP_TIMEOUT", 300, 5, 3600);
    limits.request = std::chrono::seconds(secs);
  }
  auto r = mcp_exchange(*it, "tools/call", params, limits);
  if (!r) return {{"error", r.error().cut ? "mcp timeout " + std::to_string(secs) + "s" : r.error().text}};
  return render_tool_result(*r);
}

json render_tool_result(const json& result) {
  const bool is_error =
      result.is_object() && result.contains("isError") && result["isError"].is_boolean() && result["isError"].get<bool>();
  // Structured content wins over the text parts; a null one counts as absent.
  if (result.is_object() && result.contains("structuredContent") && !result["structuredContent"].is_null()) {
    json sc = result["structuredContent"];
    if (sc.is_object() && is_error) sc["isError"] = true;
    return sc;
  }
  std::string joined;
  bool first = true;
  if (result.is_object() && result.contains("content") && result["content"].is_array()) {
    for (const auto& el : result["content"]) {
      if (!el.is_object() || !el.contains("text") || !el["text"].is_string()) continue;
      // A flag and not a test for empty text, so an empty first part still gets its line break: ""
      // and "a" give "\na".
      if (!first) joined += '\n';
      joined += el["text"].get<std::string>();
      first = false;
    }
  }
  const std::string_view trimmed = core::trim(joined);
  // Nothing but blanks, or no text part at all: the result goes back whole, so parts of other
  // kinds are not lost.
  if (trimmed.empty()) return result;
  json v = json::parse(trimmed, nullptr, false);
  if (v.is_discarded()) {
    // Characters, not bytes: the cut never splits a UTF-8 sequence.
    std::size_t end = 0, chars = 0;
    // The lead byte tells the length: 0xC3 starts a two-byte character, so end moves by 2 and
    // chars by 1. A sequence broken off at the end of the text can push end past the size, which
    // the min below catches.
    while (end < joined.size() && chars < 60'000) {
      const auto c = static_cast<unsigned char>(joined[end]);
      end += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      ++chars;
    }
    return {{"isError", is_error}, {"text", joined.substr(0, std::min(end, joined.size()))}};
  }
  // The text "[1,2]" becomes {"count":2,"items":[1,2]}.
  if (v.is_array()) return {{"count", v.size()}, {"items", v}};
  if (v.is_object()) {
    // Added before the size test: a failed {"a":1} now has two members and stays an object, while
    // a successful one is unwrapped to 1.
    if (is_error) v["isError"] = true;
    if (v.size() == 1) return v.begin().value();
    return v;
  }
  // A bare number, string, boolean or null is wrapped, so 42 becomes {"value":42}.
  return {{"value", v}};
}

}  // namespace qyx::client::mcp
