// The desktop client's MCP tools for the tool list: the catalogue fetched through the hub (job
// `local_mcp_catalog`, repeated while the client's servers are still starting), the MCP tool
// definitions built from it and the process-wide cache of the last non-empty list.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/tool_catalog.hpp"
#include "hub/hub_dispatch.hpp"
#include "llm/wire_types.hpp"

namespace qyx::agent {

using catalog::McpToolDef;
using llm::ToolDef;

// A cached list is used while younger than this.
inline constexpr std::chrono::seconds kMcpCacheTtl{120};
// The whole fetch loop of one build ends by this deadline; the wait then in progress is
// dropped and the latest catalogue is used as it is.
inline constexpr std::chrono::seconds kMcpStepDeadline{60};

struct McpFetchLimits {
  std::size_t max_fetches = 34;
  std::size_t max_empty_fetches = 8;  // failed fetches that end the wait (an empty answer ends it at once)
  std::chrono::milliseconds pause{300};
  std::uint64_t job_secs = hub::kMinJobSecs;
  std::chrono::steady_clock::duration step_deadline = kMcpStepDeadline;
};

// A list of MCP tool definitions, shared read-only, with the SHA-256 of its content (servers and
// definitions, every text's bytes as they are): equal digests, equal lists.
struct McpToolSet {
  std::shared_ptr<const std::vector<McpToolDef>> defs;  // never null
  std::string digest;
};
McpToolSet make_mcp_tool_set(std::vector<McpToolDef> defs);

// The last non-empty list of MCP tool definitions with their servers (sorted by name) and when
// it was stored.
// Thread-safe; the lock is held only to take or replace the shared list.
class McpCatalogCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit McpCatalogCache(Clock clock = [] { return std::chrono::steady_clock::now(); });
  McpCatalogCache(const McpCatalogCache&) = delete;
  McpCatalogCache& operator=(const McpCatalogCache&) = delete;

  // The list while it is younger than kMcpCacheTtl, else nothing.
  std::optional<McpToolSet> valid_set() const;
  // A copy of the same.
  std::optional<std::vector<McpToolDef>> valid_list() const;
  // Replaces what is stored, stamped with the clock's now.
  void store_set(McpToolSet set);
  void store(std::vector<McpToolDef> defs) { store_set(make_mcp_tool_set(std::move(defs))); }
  // What is stored, however old.
  std::optional<std::pair<std::vector<McpToolDef>, std::chrono::steady_clock::time_point>> stored() const;

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::optional<std::pair<McpToolSet, std::chrono::steady_clock::time_point>> entry_;
};

// The process's cache of the catalogue of one desktop client (HubDispatch::routed_client; empty:
// the one a client of this machine gives), shared by every build for that client: each client
// has MCP servers of its own.
McpCatalogCache& mcp_catalog_cache(const std::string& client = {});

// Fetches the client's catalogue until one of the stop rules holds (an enabled server with
// tools; enabled servers and no loading; no enabled server and no loading, which is final too),
// the fetches run out, the step deadline passes or `stop` is raised; gives the latest
// catalogue ({"servers": []} when no job succeeded). Failed jobs leave the latest catalogue
// as it was.
nlohmann::json fetch_mcp_catalog(const hub::HubDispatchPtr& hub, const McpFetchLimits& limits = {},
                                 std::stop_token stop = {});

// The catalogue a send plans with: the same wait, asked with {} and ended as soon as the
// client is no longer loading (or an enabled server has tools); {"servers": []} when no job
// succeeded.
nlohmann::json load_local_mcp_catalog(const hub::HubDispatchPtr& hub, const McpFetchLimits& limits = {},
                                      std::stop_token stop = {});

// Whether the MCP server may offer the tool: the server named exactly "autocad" offers only
// its fixed list of drawing tools (names compared byte for byte); every other server all.
bool autocad_tool_allowed(std::string_view server, std::string_view tool);

// The MCP tool definitions of a catalogue: for every enabled server, in order, each of its tools
// with a text name ("mcp_<server>__<tool>"), beside the server's name; the "autocad" server
// offers only its list of tools unless QYX_MCP_FULL is "1". Sorted by name, equal names keeping
// their order.
std::vector<McpToolDef> mcp_tool_defs(const nlohmann::json& catalogue);

// Every MCP tool the client offers, unfiltered: the cached list while valid, else a fresh fetch
// (stored in the cache when it gave at least one tool). A null hub gives none.
std::vector<McpToolDef> client_mcp_tools(const hub::HubDispatchPtr& hub, McpCatalogCache& cache,
                                      const McpFetchLimits& limits = {}, std::stop_token stop = {});
// The same list, shared.
McpToolSet client_mcp_tool_set(const hub::HubDispatchPtr& hub, McpCatalogCache& cache, const McpFetchLimits& limits = {},
                               std::stop_token stop = {});

}  // namespace qyx::agent
