// What enriching a tool result costs: the added latency of one call whose facts come from a
// 2000-file index read through the index's JSON cache, beside the tool phase's own per-call
// step with and without the enricher; the wall time of a search whose client answers only after
// both lookup ceilings (3 s, 8 s); the artifact scan of a 4 MB one-line output; and the digest
// of a 10 000-message drop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "agent/tool_phase.hpp"
#include "bench/support/bench_support.hpp"
#include "common/core/json_write.hpp"
#include "context/artifacts.hpp"
#include "context/enrich.hpp"
#include "index-core/index_store.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/scripted_hub.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qyx;
using Clock = std::chrono::steady_clock;

namespace {

// The lambda initialises a function static, so the tree is built once, on the first call, and
// later benchmarks reuse it. It also sets the environment, so a benchmark that enriches must call
// this before its first enrichment. The digest and unescape benchmarks never ask for it, so a run
// filtered to them writes no files.
const std::string& project_root() {
  static const std::string root = [] {
    const fs::path dir = bench::scratch_dir("enrich_call");
    ::setenv("QYX_HOME", (dir / "home").c_str(), 1);
    ::setenv("QYX_TRACE", "0", 1);
    ::unsetenv("QYX_ENRICH");
    std::error_code ec;
    fs::create_directories(dir / "proj", ec);
    std::FILE* f = std::fopen((dir / "proj/Cargo.toml").c_str(), "w");
    if (f) std::fclose(f);
    json files = json::object();
    fs::create_directories(dir / "proj/src", ec);
    for (int i = 0; i < 2000; ++i) {
      const std::string name = "src/m" + std::to_string(i) + ".rs";
      // The file is there, so the tool phase's missing-path check lets the call run.
      if (std::FILE* src = std::fopen((dir / "proj" / name).c_str(), "w")) std::fclose(src);
      json syms = json::array();
      for (int k = 0; k < 8; ++k) syms.push_back({{"line", 10 * k + 1}, {"kind", "fn"}, {"name", "f" + std::to_string(k)}});
      // The modulo keeps the neighbours inside the 2000 files: m1999 depends on src/m0.rs and
      // lists src/m6.rs among its dependents.
      files[name] = {{"deps", json::array({"src/m" + std::to_string((i + 1) % 2000) + ".rs", "std"})},
                     {"dependents", json::array({"tests/m" + std::to_string(i) + "_test.rs", "src/m" + std::to_string((i + 7) % 2000) + ".rs"})},
                     {"symbols_detail", syms}};
    }
    // The index and its query cache come from this one document, so a file or symbol added to it
    // reaches both.
    json doc = {{"version", 1}, {"project", (dir / "proj").string()}, {"indexed_at", "2026-01-01T00:00:00+00:00"}, {"files", files}};
    (void)index::write_aoci_json(dir / "proj", doc);
    (void)index::write_query_cache(dir / "proj", index::build_query_cache(doc));
    return (dir / "proj").string();
  }();
  return root;
}

// Services whose hub is scripted to have no client, with default embedding settings, so the facts
// have to come from the index on disk. The returned services share ownership of the hub, which
// therefore outlives this function.
context::EnrichServices no_client_services() {
  auto hub = std::make_shared<qyx::testing::ScriptedHub>();
  hub->set_no_client(true);
  context::EnrichServices s;
  s.lookups.hub = hub;
  s.lookups.load_embedding_settings = [] { return llm::EmbeddingSettings{}; };
  return s;
}

// The root and the services are made before the timed loop, so building the fixture is not
// counted. The path moves on with each call and starts again at m0 after 2000 calls, so the figure
// is not that of one file asked for over and over.
void BM_EnrichReadFile(benchmark::State& state) {
  const std::string& root = project_root();
  const auto services = no_client_services();
  std::size_t chars = 0;
  int i = 0;
  for (auto _ : state) {
    auto text = context::enrich_tool_result(services, "read_file", root, json{{"path", "src/m" + std::to_string(i++ % 2000) + ".rs"}},
                                            json{{"content", "fn main() {}"}});
    // A call that yields no text adds zero but still counts as an iteration, so a drop in
    // block_bytes shows that some calls were not enriched.
    chars += text ? text->size() : 0;
  }
  // kAvgIterations divides the sum by the iteration count: the figure is the mean block size of
  // one call, not the total.
  state.counters["block_bytes"] = benchmark::Counter(static_cast<double>(chars), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EnrichReadFile)->Unit(benchmark::kMicrosecond);

// Answers at once with a fixed result, so the step's time is that of the tool phase and not of a
// tool's own work.
class QuickExecutor : public agent::ToolExecutor {
 public:
  std::optional<agent::ToolResult> dispatch_tool_call(std::string_view, std::string_view, const agent::ToolExecContext&,
                                                      std::stop_token) override {
    return agent::ToolResult(json{{"content", "fn main() {}"}, {"lines", 1}});
  }
};

// One read_file call through the tool phase, without (0) and with (1) the enricher.
void BM_ToolPhaseStep(benchmark::State& state) {
  const std::string& root = project_root();
  agent::ToolPhaseServices services;
  services.executor = std::make_shared<QuickExecutor>();
  // An empty lesson list keeps the loading of lessons out of both rows.
  services.load_lessons = [](std::string_view) { return std::vector<agent::Lesson>{}; };
  // The argument picks the row: 0 leaves the enrich callback unset, 1 sets it. The difference
  // between the two rows is what enrichment adds to a step.
  if (state.range(0) == 1) {
    const auto es = no_client_services();
    // The services are captured by value because es ends with this block while the callback runs
    // later, inside the loop. The hub that the phase passes in is ignored; lookups use the one
    // held in es.
    services.enrich = [es](const std::string& tool, const std::string& project, const json& args, const json& result,
                           const hub::HubDispatchPtr&) { return context::enrich_tool_result(es, tool, project, args, result); };
  }
  qyx::testing::EventDrain ev(llm::kTurnEventCapacity);
  int i = 0;
  for (auto _ : state) {
    // Arguments and state are new in each iteration, so messages of earlier calls do not pile up
    // and slow later ones. Building them is part of the measured time, equally in both rows.
    agent::TurnArgs args;
    args.events = ev.sender();
    args.project_path = root;
    agent::TurnState st;
    agent::run_tool_phase(args, st, {{"c", "read_file", core::json_compact(json{{"path", "src/m" + std::to_string(i++ % 2000) + ".rs"}})}},
                          services);
    benchmark::DoNotOptimize(st.messages);
  }
}
BENCHMARK(BM_ToolPhaseStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A client that answers only after both ceilings: the search's enrichment ends at the ceilings.
class LateHub : public hub::HubDispatch {
 public:
  // The predicate is constantly false, so the wait ends only by the stop token or after 12 s,
  // which is longer than the 8 s ceiling. A stop at 3 s returns the error "stopped" right away;
  // with no stop the empty answer follows at 12 s. The token overload of wait_for is why this is a
  // condition_variable_any. Mutex and condition are local, so concurrent jobs wait independently.
  std::expected<json, std::string> dispatch_job(std::string_view, const json&, std::uint64_t, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, stop, std::chrono::seconds(12), [] { return false; }) || stop.stop_requested())
      return std::unexpected(std::string("stopped"));
    return json{{"symbols", json::array()}, {"results", json::array()}};
  }
};

void BM_SearchAgainstLateClient(benchmark::State& state) {
  const std::string& root = project_root();
  context::EnrichServices s;
  s.lookups.hub = std::make_shared<LateHub>();
  s.lookups.load_embedding_settings = [] { return llm::EmbeddingSettings{}; };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto text = context::enrich_tool_result(s, "grep", root, json{{"query", "parse_config"}}, json::object());
    benchmark::DoNotOptimize(text);
    // The counter is assigned, not added up, so it holds the last iteration's time; the
    // registration below asks for just one.
    state.counters["wall_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
  }
}
// One iteration is enough because each takes seconds. Real time is needed since the thread mostly
// sleeps, and CPU time would show next to nothing.
BENCHMARK(BM_SearchAgainstLateClient)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnescapeFourMegabyteLine(benchmark::State& state) {
  // The doubled backslashes put a backslash and an n into the text, not a line break, so it stays
  // one line full of escapes to undo. Whole chunks are appended, so the size passes 4 MiB by less
  // than one chunk.
  std::string text;
  while (text.size() < 4 * 1024 * 1024) text += "cargo build\\nerror[E0308]: mismatched types at src/lib.rs:10\\n  warning x/y.rs ";
  for (auto _ : state) benchmark::DoNotOptimize(context::unescape_tool_text(text));
  // Gives the report a bytes-per-second figure, from the actual size of the text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UnescapeFourMegabyteLine)->Unit(benchmark::kMillisecond);

void BM_DigestOfTenThousandMessages(benchmark::State& state) {
  std::vector<std::string> dropped;
  // The number in the text and in the path makes each message different, so the digest cannot gain
  // from repeats. The padding alone comes to 10,000 x 200 = 2,000,000 bytes.
  for (int i = 0; i < 10000; ++i)
    dropped.push_back("сообщение " + std::to_string(i) + ": git status в src/m" + std::to_string(i) + ".rs, failed once\n" +
                      std::string(200, 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(context::build_dropped_history_digest(dropped));
}
BENCHMARK(BM_DigestOfTenThousandMessages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
