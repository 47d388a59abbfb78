// Assembly of a round's tool list, the shared lists kept by their inputs, and the light-tool test.
#include "agent/tool_list.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "common/core/digest.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"

namespace qyx::agent {
namespace {

using catalog::tool_def_name;

bool only_none(const std::vector<std::string>& filter) {
  return !filter.empty() && std::all_of(filter.begin(), filter.end(), [](const std::string& s) { return s == "__none__"; });
}

// What a list is made of besides the catalogue, gathered on every call: the MCP tools the client
// offers (none when the filter offers no server), the plugin tools and the compaction switch.
struct Gathered {
  std::optional<McpToolSet> mcp;
  std::vector<ToolDef> plugin_tools;
  bool compact = true;
};

Gathered gather(const ToolListSources& sources, const hub::HubDispatchPtr& hub,
                const std::vector<std::string>& mcp_filter, const std::vector<std::string>& plugins,
                std::stop_token stop) {
  Gathered g;
  if (!only_none(mcp_filter)) {
    McpCatalogCache& cache = sources.mcp_cache ? *sources.mcp_cache : mcp_catalog_cache(hub ? hub->routed_client() : "");
    g.mcp = client_mcp_tool_set(hub, cache, sources.mcp_limits, std::move(stop));
  }
  g.compact = !core::env_equals("QYX_COMPACT_TOOLS", "0");
  if (sources.plugin_tool_defs) g.plugin_tools = sources.plugin_tool_defs(plugins);
  return g;
}

catalog::ToolCatalog::Fitted assemble(const catalog::ToolCatalog& cat, Gathered g,
                                      const std::vector<std::string>& mcp_filter,
                                      const std::vector<std::string>& packs, const catalog::SchemaBudget& budget) {
  std::vector<ToolDef> list = cat.core_tool_defs();
  auto append = [&list](std::vector<ToolDef> defs) {
    list.insert(list.end(), std::make_move_iterator(defs.begin()), std::make_move_iterator(defs.end()));
  };
  append(cat.pack_tool_defs());
  append(cat.extended_tool_defs());
  if (g.mcp) append(catalog::filter_tool_defs(*g.mcp->defs, mcp_filter));

  catalog::sort_tool_defs_by_name(list);
  std::erase_if(list, [](const ToolDef& d) { return !catalog::is_offered_tool(d); });

  if (g.compact)
    for (auto& d : list) cat.compact_tool_schema(d);

  if (!packs.empty()) {
    const auto offered = catalog::expand_tool_groups(packs);
    std::erase_if(list, [&](const ToolDef& d) {
      std::string_view pack = cat.pack_of_tool(tool_def_name(d));
      return std::find(offered.begin(), offered.end(), pack) == offered.end();
    });
  }

  if (g.compact)
    for (auto& d : g.plugin_tools) cat.compact_tool_schema(d);

  list.push_back(cat.plugin_manager_tool_def());
  append(std::move(g.plugin_tools));

  return cat.fit_tool_schemas(catalog::dedupe_tool_defs(std::move(list)), budget);
}

// The digest of every input of a list. The catalogue is named by its address, which no other
// catalogue takes while a kept list holds it.
std::string input_digest(const ToolListSources& sources, const Gathered& g, const std::vector<std::string>& mcp_filter,
                         const std::vector<std::string>& packs, const catalog::SchemaBudget& budget) {
  nlohmann::json mcp = nullptr;
  if (g.mcp) mcp = nlohmann::json::array({nlohmann::json::binary({g.mcp->digest.begin(), g.mcp->digest.end()}), mcp_filter});
  const nlohmann::json input = nlohmann::json::array({
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(sources.catalog.get())),
      sources.catalog->output_stamp(),
      g.compact,
      std::move(mcp),
      packs,
      g.plugin_tools,
      budget.tokens,
      budget.window_bound,
  });
  return core::json_sha256(input);
}

struct Built {
  SharedToolList list;
  std::string report;  // the fit's line, written for every request that offers the list
};
using BuiltPtr = std::shared_ptr<const Built>;

// The last lists used, by input digest. A miss builds outside the lock; callers that ask for the
// same input meanwhile wait for that build instead of making their own.
class ToolListCache {
 public:
  template <class Build>
  BuiltPtr get(const std::string& key, const std::shared_ptr<const catalog::ToolCatalog>& catalogue, Build&& build) {
    std::promise<BuiltPtr> promise;
    std::shared_future<BuiltPtr> built;
    std::uint64_t mine = 0;
    {
      std::lock_guard lk(mu_);
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
      if (it != entries_.end()) {
        it->used = ++tick_;
        built = it->built;
      } else {
        if (entries_.size() >= kToolListCacheEntries)
          entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                          [](const Entry& a, const Entry& b) { return a.used < b.used; }));
        built = promise.get_future().share();
        mine = ++tick_;
        entries_.push_back({key, catalogue, built, mine, mine});
      }
    }
    if (!mine) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      return built.get();
    }
    try {
      promise.set_value(std::make_shared<const Built>(build()));
    } catch (...) {
      // The waiters get the same failure; the next caller builds again.
      promise.set_exception(std::current_exception());
      std::lock_guard lk(mu_);
      std::erase_if(entries_, [&](const Entry& e) { return e.id == mine; });
    }
    builds_.fetch_add(1, std::memory_order_relaxed);
    return built.get();
  }

  ToolListCacheCounts counts() const {
    return {builds_.load(std::memory_order_relaxed), hits_.load(std::memory_order_relaxed)};
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const catalog::ToolCatalog> catalogue;  // held: its address stays its own
    std::shared_future<BuiltPtr> built;
    std::uint64_t id = 0;
    std::uint64_t used = 0;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::uint64_t tick_ = 0;
  std::atomic<std::uint64_t> builds_{0}, hits_{0};
};

ToolListCache& tool_list_cache() {
  static auto* cache = new ToolListCache();  // never freed: detached turns may still ask it
  return *cache;
}

}  // namespace

std::vector<ToolDef> build_tool_list(const ToolListSources& sources, const hub::HubDispatchPtr& hub,
                                     const std::vector<std::string>& mcp_filter,
                                     const std::vector<std::string>& packs, const std::vector<std::string>& plugins,
                                     std::stop_token stop, catalog::SchemaBudget budget) {
  auto fitted = assemble(*sources.catalog, gather(sources, hub, mcp_filter, plugins, std::move(stop)), mcp_filter,
                         packs, budget);
  catalog::write_fit_report(fitted.report);
  return std::move(fitted.defs);
}

SharedToolList shared_tool_list(const ToolListSources& sources, const hub::HubDispatchPtr& hub,
                                const std::vector<std::string>& mcp_filter, const std::vector<std::string>& packs,
                                const std::vector<std::string>& plugins, std::stop_token stop,
                                catalog::SchemaBudget budget) {
  if (!core::env_switch("QYX_TOOL_LIST_CACHE"))
    return share_tool_list(build_tool_list(sources, hub, mcp_filter, packs, plugins, std::move(stop), budget));
  Gathered g = gather(sources, hub, mcp_filter, plugins, std::move(stop));
  const std::string key = input_digest(sources, g, mcp_filter, packs, budget);
  const BuiltPtr built = tool_list_cache().get(key, sources.catalog, [&] {
    auto fitted = assemble(*sources.catalog, std::move(g), mcp_filter, packs, budget);
    return Built{share_tool_list(std::move(fitted.defs)), std::move(fitted.report)};
  });
  catalog::write_fit_report(built->report);
  return built->list;
}

ToolListCacheCounts tool_list_cache_counts() { return tool_list_cache().counts(); }

bool is_light_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kLight = {
      "system_status", "mcp_status", "mcp_list", "health", "status", "process_list", "get_system_info",
      "analysis_entity_stats", "drawing_understand", "help", "queue", "wait"};
  // ASCII lower-casing is enough: no other character lower-cases to one of these ASCII needles
  // (U+212A KELVIN SIGN gives "k", which none of them holds).
  const std::string lower = core::ascii_lower(name);
  return std::any_of(kLight.begin(), kLight.end(), [&](std::string_view n) { return lower.find(n) != std::string::npos; });
}

}  // namespace qyx::agent
