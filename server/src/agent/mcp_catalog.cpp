// The client's MCP catalogue: fetch loop through the hub, MCP tool definitions, the cache.
#include "agent/mcp_catalog.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "catalog/tool_catalog.hpp"
#include "common/core/digest.hpp"
#include "common/core/env.hpp"
#include "common/rt/blocking_pool.hpp"
#include "common/rt/pause.hpp"
#include "hub/client_hub.hpp"

namespace qyx::agent {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The tools the "autocad" server may offer (the list names drawing_understand twice).
constexpr std::array<std::string_view, 51> kAutocadTools = {
    "system_status",        "entity_list",          "entity_count",         "entity_create_line",
    "entity_create_circle", "entity_create_arc",    "entity_create_polyline", "entity_create_rectangle",
    "entity_create_text",   "entity_batch_create",  "entity_delete",        "entity_move",
    "entity_copy",          "entity_rotate",        "entity_scale",         "entity_bbox",
    "entity_select",        "entity_modify",        "layer_list",           "layer_create",
    "layer_set",            "layer_visibility",     "text",                 "text_create",
    "dim",                  "dim_linear",           "dimension_create",     "arch_wall",
    "arch_plan_from_spec",  "arch_catalogue_insert", "drawing_new",         "drawing_open",
    "drawing_save",         "drawing_understand",   "take_screenshot",      "undo",
    "redo",                 "zoom_extents",         "hatch_create",         "block_list",
    "block_insert",         "arch_room",            "arch_rooms_detect",    "arch_schedule",
    "arch_opening",         "drawing_understand",   "analysis_entity_stats", "arch_dimension",
    "arch_stairs",          "arch_door",            "arch_window"};

bool is_true(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// What a fetched catalogue means for the loop.
enum class Next { Stop, Empty, Again };

Next classify(const json& cat) {
  bool loading = cat.is_object() && is_true(cat, "loading");
  bool any_enabled = false;
  if (cat.is_object()) {
    auto servers = cat.find("servers");
    if (servers != cat.end() && servers->is_array()) {
      for (const auto& s : *servers) {
        if (!s.is_object() || !is_true(s, "enabled")) continue;
        any_enabled = true;
        auto tools = s.find("tools");
        if (tools != s.end() && tools->is_array() && !tools->empty()) return Next::Stop;
      }
    }
  }
  if (loading) return Next::Again;
  return any_enabled ? Next::Stop : Next::Empty;
}

json parameters_of(const json& tool) {
  auto it = tool.find("inputSchema");
  if (it == tool.end()) return json{{"properties", json::object()}, {"type", "object"}};
  if (it->is_null()) return json{{"type", "object"}};
  if (it->is_object()) {
    json p = *it;
    if (!p.contains("type")) p["type"] = "object";
    return p;
  }
  // A schema that is no object at all cannot describe arguments: offer an empty object.
  return json{{"properties", json::object()}, {"type", "object"}};
}

}  // namespace

McpToolSet make_mcp_tool_set(std::vector<McpToolDef> defs) {
  json all = json::array();
  for (const auto& d : defs) all.push_back(json::array({d.server, d.def}));
  std::string digest = core::json_sha256(all);
  return {std::make_shared<const std::vector<McpToolDef>>(std::move(defs)), std::move(digest)};
}

McpCatalogCache::McpCatalogCache(Clock clock) : clock_(std::move(clock)) {}

std::optional<McpToolSet> McpCatalogCache::valid_set() const {
  auto now = clock_();
  std::lock_guard lk(mu_);
  if (!entry_ || now - entry_->second >= kMcpCacheTtl) return std::nullopt;
  return entry_->first;
}

std::optional<std::vector<McpToolDef>> McpCatalogCache::valid_list() const {
  if (auto set = valid_set()) return *set->defs;
  return std::nullopt;
}

void McpCatalogCache::store_set(McpToolSet set) {
  auto now = clock_();
  std::lock_guard lk(mu_);
  entry_.emplace(std::move(set), now);
}

std::optional<std::pair<std::vector<McpToolDef>, Clock::time_point>> McpCatalogCache::stored() const {
  std::lock_guard lk(mu_);
  if (!entry_) return std::nullopt;
  return std::pair{*entry_->first.defs, entry_->second};
}

McpCatalogCache& mcp_catalog_cache(const std::string& client) {
  // Never destroyed: detached work may use them. One per client the server has served.
  static std::mutex mu;
  static auto* caches = new std::map<std::string, std::unique_ptr<McpCatalogCache>>();
  std::lock_guard lk(mu);
  auto& cache = (*caches)[client];
  if (!cache) cache = std::make_unique<McpCatalogCache>();
  return *cache;
}

namespace {

// The shared wait of both catalogue fetches: `args` is the job's arguments. An answer with no
// enabled server and the client done loading ends it at once; a failed job leaves the latest
// catalogue to judge, and `max_empty` such failures end it, when `failures_count`.
json wait_for_catalog(const hub::HubDispatchPtr& hub, const json& args, std::size_t max_empty, bool failures_count,
                      const McpFetchLimits& limits, std::stop_token stop) {
  json latest = {{"servers", json::array()}};
  if (!hub) return latest;
  const auto deadline = Clock::now() + limits.step_deadline;
  std::size_t empty = 0;
  for (std::size_t n = 1; n <= limits.max_fetches; ++n) {
    // The job runs on the blocking pool so the wait can end at the deadline; dropping the task
    // raises the job's stop token, which ends the hub's wait.
    auto job = rt::spawn_blocking([hub, args, secs = limits.job_secs](std::stop_token st) {
      return hub->dispatch_job("local_mcp_catalog", args, secs, st);
    });
    std::optional<std::expected<json, std::string>> got;
    auto status = job.wait_until(got, deadline, stop);
    if (status == rt::OneShotStatus::Timeout || status == rt::OneShotStatus::Stopped) break;
    const bool answered = status == rt::OneShotStatus::Ready && got && got->has_value();
    if (answered) latest = std::move(**got);
    // With no live client nobody is loading a catalogue: waiting cannot make one appear.
    if (status == rt::OneShotStatus::Ready && got && !got->has_value() && hub::is_no_client_text(got->error())) break;

    Next next = answered || failures_count ? classify(latest) : Next::Again;
    if (next == Next::Stop) break;
    // A client that answers with no enabled server, done loading, has none to wait for; only
    // failed jobs are asked again, up to `max_empty` of them.
    if (next == Next::Empty && (answered || ++empty >= max_empty)) break;
    if (n == limits.max_fetches) break;
    auto until = Clock::now() + limits.pause;
    if (until >= deadline) break;  // no further fetch could start in time
    if (!rt::pause_until(until, stop)) break;
  }
  return latest;
}

}  // namespace

json fetch_mcp_catalog(const hub::HubDispatchPtr& hub, const McpFetchLimits& limits, std::stop_token stop) {
  return wait_for_catalog(hub, json{{"servers", json::array()}}, limits.max_empty_fetches, true, limits,
                          std::move(stop));
}

json load_local_mcp_catalog(const hub::HubDispatchPtr& hub, const McpFetchLimits& limits, std::stop_token stop) {
  return wait_for_catalog(hub, json::object(), 1, false, limits, std::move(stop));
}

bool autocad_tool_allowed(std::string_view server, std::string_view tool) {
  if (server != "autocad") return true;
  return std::find(kAutocadTools.begin(), kAutocadTools.end(), tool) != kAutocadTools.end();
}

std::vector<McpToolDef> mcp_tool_defs(const json& catalogue) {
  std::vector<McpToolDef> defs;
  if (!catalogue.is_object()) return defs;
  auto servers = catalogue.find("servers");
  if (servers == catalogue.end() || !servers->is_array()) return defs;
  const bool full = core::env_equals("QYX_MCP_FULL", "1");
  for (const auto& s : *servers) {
    if (!s.is_object() || !is_true(s, "enabled")) continue;
    std::string server;
    if (auto n = s.find("name"); n != s.end() && n->is_string()) server = n->get<std::string>();
    auto tools = s.find("tools");
    if (tools == s.end() || !tools->is_array()) continue;
    for (const auto& t : *tools) {
      if (!t.is_object()) continue;
      auto name = t.find("name");
      if (name == t.end() || !name->is_string()) continue;
      const auto& tool = name->get_ref<const std::string&>();
      if (!full && !autocad_tool_allowed(server, tool)) continue;
      std::string description = "[MCP " + server + "] ";
      if (auto d = t.find("description"); d != t.end() && d->is_string()) description += d->get_ref<const std::string&>();
      defs.push_back({server, json{{"type", "function"},
                                   {"function",
                                    {{"name", "mcp_" + server + "__" + tool},
                                     {"description", std::move(description)},
                                     {"parameters", parameters_of(t)}}}}});
    }
  }
  std::stable_sort(defs.begin(), defs.end(), [](const McpToolDef& a, const McpToolDef& b) {
    return catalog::tool_def_name(a.def) < catalog::tool_def_name(b.def);
  });
  return defs;
}

McpToolSet client_mcp_tool_set(const hub::HubDispatchPtr& hub, McpCatalogCache& cache, const McpFetchLimits& limits,
                               std::stop_token stop) {
  if (auto cached = cache.valid_set()) return std::move(*cached);
  if (!hub) return make_mcp_tool_set({});
  auto set = make_mcp_tool_set(mcp_tool_defs(fetch_mcp_catalog(hub, limits, std::move(stop))));
  if (!set.defs->empty()) cache.store_set(set);
  return set;
}

std::vector<McpToolDef> client_mcp_tools(const hub::HubDispatchPtr& hub, McpCatalogCache& cache,
                                      const McpFetchLimits& limits, std::stop_token stop) {
  return *client_mcp_tool_set(hub, cache, limits, std::move(stop)).defs;
}

}  // namespace qyx::agent
