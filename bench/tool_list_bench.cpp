// build_tool_list over about 180 synthetic catalogue tools, and over the server's own catalogue,
// each with 300 MCP tools taken from a warm cache, beside shared_tool_list on the same inputs:
// sort, hidden filter, compaction, pack filter, de-duplication and the fit, per build, with the
// catalogue's real compaction and schema budget over synthetic lists (the fit's report lines go
// to standard error).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/mcp_catalog.hpp"
#include "agent/tool_list.hpp"
#include "catalog/compact_tool_schema.hpp"
#include "catalog/fit_tool_schemas.hpp"
#include "catalog/tool_catalog.hpp"
#include "catalog/tool_registry.hpp"

namespace {

using nlohmann::json;
using qyx::llm::ToolDef;

// Builds a definition in the function-calling JSON shape. Pass at least 1 for props: arg0 is
// listed as required, so it has to exist among the properties.
ToolDef make_def(const std::string& name, int props) {
  json properties = json::object();
  for (int i = 0; i < props; ++i)
    properties["arg" + std::to_string(i)] = {{"type", "string"},
                                             {"description", "Argument " + std::to_string(i) + " of " + name +
                                                                 ": a path, a pattern or a count as text."}};
  // Long filler gives the compaction and the fit some text to work on, and the name at the end
  // keeps each description distinct: for core_tool_7 it is 240 + 1 + 11 = 252 characters.
  std::string description(240, 'd');
  description.append(" ").append(name);
  return json{{"type", "function"},
              {"function",
               {{"name", name},
                {"description", description},
                {"parameters", {{"type", "object"}, {"properties", properties}, {"required", {"arg0"}}}}}}};
}

// Synthetic tools around the real compaction and fitting code, so the timings cover those steps
// while the input stays fixed when the server's catalogue changes. It holds 64 core, 50 pack and
// 67 extended definitions, 181 in all.
class BenchCatalog : public qyx::catalog::ToolCatalog {
 public:
  BenchCatalog() {
    const char* hidden[] = {"grep_files", "list_tools", "search_files", "uuid_generate"};
    for (int i = 0; i < 60; ++i) core_.push_back(make_def("core_tool_" + std::to_string(i), 3));
    // Names outside the numbered pattern, there to give the hidden filter something to match.
    for (const char* h : hidden) core_.push_back(make_def(h, 2));
    for (int i = 0; i < 50; ++i) pack_.push_back(make_def("git_tool_" + std::to_string(i), 4));
    for (int i = 0; i < 66; ++i) extended_.push_back(make_def("ext_tool_" + std::to_string(i), 2));
    // Its twin in the core list has 3 arguments and this one has 2, so the two share a name but
    // not a schema.
    extended_.push_back(make_def("core_tool_1", 2));  // a duplicate name
  }
  std::vector<ToolDef> core_tool_defs() const override { return core_; }
  std::vector<ToolDef> pack_tool_defs() const override { return pack_; }
  std::vector<ToolDef> extended_tool_defs() const override { return extended_; }
  ToolDef plugin_manager_tool_def() const override { return make_def("plugin_manager", 2); }
  void compact_tool_schema(ToolDef& def) const override { qyx::catalog::compact_tool_schema(def); }
  Fitted fit_tool_schemas(std::vector<ToolDef> defs, const qyx::catalog::SchemaBudget& budget) const override {
    // Works on the local vector, so the move into the result has to wait until this call is done.
    std::string report = qyx::catalog::fit_tool_schemas_quiet(defs, budget);
    return {std::move(defs), std::move(report)};
  }
  std::string output_stamp() const override { return {}; }

 protected:
  // Sorts by prefix alone: git_tool_7 belongs to "git", while core_tool_1, ext_tool_3 and the MCP
  // names all fall under "core".
  std::string_view catalog_pack_of(std::string_view name) const override {
    return name.starts_with("git_") ? "git" : "core";
  }

 private:
  std::vector<ToolDef> core_, pack_, extended_;
};

// Shared body of all six cases: prepares the sources once outside the timed loop, then either
// builds a fresh list in each pass or asks for the shared one.
void run(benchmark::State& state, std::shared_ptr<const qyx::catalog::ToolCatalog> catalog,
         std::vector<std::string> packs, bool shared = false) {
  // Declared before the sources, which keep only a pointer to it.
  qyx::agent::McpCatalogCache cache;
  std::vector<qyx::catalog::McpToolDef> mcp;
  for (int s = 0; s < 6; ++s) {
    const std::string server = "srv" + std::to_string(s);
    for (int t = 0; t < 50; ++t) mcp.push_back({server, make_def("mcp_" + server + "__tool_" + std::to_string(t), 3)});
  }
  // Stored ahead of the loop, so no pass has to wait for a client to supply its 300 tools.
  cache.store(mcp);
  qyx::agent::ToolListSources sources;
  sources.catalog = std::move(catalog);
  sources.mcp_cache = &cache;
  // Makes its two definitions anew at each call, so that small cost is part of any pass that calls
  // it.
  sources.plugin_tool_defs = [](const std::vector<std::string>&) {
    return std::vector<ToolDef>{make_def("plugin_a", 2), make_def("plugin_b", 2)};
  };
  std::size_t tools = 0;
  for (auto _ : state) {
    if (shared) {
      auto list = qyx::agent::shared_tool_list(sources, nullptr, {}, packs, {"p"});
      // The shared call returns a handle whose definitions sit in defs, while the direct build
      // returns the vector itself.
      tools = list->defs.size();
      benchmark::DoNotOptimize(list);
    } else {
      auto list = qyx::agent::build_tool_list(sources, nullptr, {}, packs, {"p"});
      tools = list.size();
      benchmark::DoNotOptimize(list);
    }
  }
  // The size of the finished list, which shows how many tools the timing stands for and reveals a
  // change in filtering between runs.
  state.counters["tools"] = static_cast<double>(tools);
}

void BM_BuildToolList(benchmark::State& state) { run(state, std::make_shared<BenchCatalog>(), {}); }
// The same catalogue with two packs requested, to be read against the case above with none.
void BM_BuildToolListPacks(benchmark::State& state) { run(state, std::make_shared<BenchCatalog>(), {"git", "mcp"}); }
// The server's own 219 definitions in place of the synthetic ones.
void BM_BuildToolListRegistry(benchmark::State& state) { run(state, qyx::catalog::tool_registry(), {}); }
void BM_BuildToolListRegistryPacks(benchmark::State& state) { run(state, qyx::catalog::tool_registry(), {"git", "mcp"}); }
// What a request pays with the lists shared: the same inputs gathered (the MCP cache, the plugin
// tools), their digest, and the kept list.
void BM_SharedToolListRegistry(benchmark::State& state) { run(state, qyx::catalog::tool_registry(), {}, true); }
void BM_SharedToolListRegistryPacks(benchmark::State& state) {
  run(state, qyx::catalog::tool_registry(), {"git", "mcp"}, true);
}

}  // namespace

BENCHMARK(BM_BuildToolList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildToolListPacks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildToolListRegistry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildToolListRegistryPacks)->Unit(benchmark::kMillisecond);
// Reported in microseconds, unlike the four builds above; convert before comparing.
BENCHMARK(BM_SharedToolListRegistry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SharedToolListRegistryPacks)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
