// The tool phase under load: a round of 16 concurrent calls of 50..200 ms and one of 1000
// calls of 50 ms (more than the pool has threads), each against its slowest call; one ~10 MB
// JSON result through the per-call result step (time, peak memory) beside the plain cut of the
// same text; and whole turns whose read_image calls send chat_image events of up to 4 MB into
// the 64-event channel, read fast or by a slow SSE reader.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/agent_turn.hpp"
#include "agent/tool_phase.hpp"
#include "context/tool_weight.hpp"
#include "agent/tool_result_truncate.hpp"
#include "base/settings.hpp"
#include "bench/tool_round_bench/fixtures.hpp"
#include "common/core/json_write.hpp"
#include "store/chat_ops.hpp"
#include "tests/fixtures/loopback_turn.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qyx;
using bench::PeakMemory;
using bench::ScriptedExecutor;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void quiet_env(const char* home) {
  ::setenv("QYX_HOME", (bench::scratch_root() / home).c_str(), 1);
  ::setenv("QYX_TRACE", "0", 1);
  for (const char* v : {"QYX_TOOL_RESULT_CAP", "QYX_TOOL_TIMEOUT", "QYX_VISION", "QYX_MAX_ROUNDS", "QYX_TURN_SOFT_SECS",
                        "QYX_TURN_TOOL_BUDGET", "QYX_TOOL_PREVIEW", "QYX_TOOL_STORE"})
    ::unsetenv(v);
}

// What the calls of a round saw: the slowest call and the most calls running at once.
struct RoundFigures {
  std::atomic<double> slowest_ms{0};
  std::atomic<int> running{0}, most_running{0};
  void reset() {
    slowest_ms = 0;
    most_running = 0;
  }
};

// A web_fetch stand-in that takes its "delay_ms" argument, or stops early when asked.
std::shared_ptr<ScriptedExecutor> delay_executor(RoundFigures& f) {
  return std::make_shared<ScriptedExecutor>(
      [&f](std::string_view, std::string_view arguments, std::stop_token stop) -> std::optional<agent::ToolResult> {
        const auto t0 = Clock::now();
        const int now = ++f.running;
        for (int m = f.most_running; now > m && !f.most_running.compare_exchange_weak(m, now);) {
        }
        const json a = json::parse(arguments, nullptr, false);
        const int delay = a.is_object() ? a.value("delay_ms", 0) : 0;
        const bool done = bench::sleep_unless_stopped(std::chrono::milliseconds(delay), stop);
        --f.running;
        const double took = ms_since(t0);
        for (double s = f.slowest_ms; took > s && !f.slowest_ms.compare_exchange_weak(s, took);) {
        }
        if (!done) return std::nullopt;
        return agent::ToolResult(json{{"status", 200}, {"text", "страница " + std::to_string(delay)}});
      });
}

llm::ToolCall delayed_call(int i, int delay_ms) {
  return {"c" + std::to_string(i), "web_fetch",
          core::json_compact(json{{"url", "https://example.test/" + std::to_string(i)}, {"delay_ms", delay_ms}})};
}

// Runs the round once and reports the phase against its slowest call. Returns the number of
// tool messages that are not the tool's answer (time-outs, failures).
std::size_t run_round(benchmark::State& state, const std::vector<llm::ToolCall>& calls,
                      const agent::ToolPhaseServices& services, RoundFigures& f) {
  qyx::testing::EventDrain ev(llm::kTurnEventCapacity);  // a phase run outside a turn
  agent::TurnArgs args;
  args.events = ev.sender();
  agent::TurnState st;
  f.reset();
  const auto t0 = Clock::now();
  agent::run_tool_phase(args, st, calls, services);
  const double phase_ms = ms_since(t0);
  std::size_t failed = 0;
  for (const auto& m : st.messages)
    if (m.value("role", "") == "tool" && m.value("content", "").find("\"status\":200") == std::string::npos) ++failed;
  state.counters["phase_ms"] = phase_ms;
  state.counters["slowest_call_ms"] = f.slowest_ms.load();
  state.counters["ratio"] = phase_ms / f.slowest_ms.load();
  state.counters["overhead_ms"] = phase_ms - f.slowest_ms.load();
  state.counters["most_concurrent"] = f.most_running.load();
  state.counters["tool_messages"] = static_cast<double>(st.messages.size());
  state.counters["failed_calls"] = static_cast<double>(failed);
  return failed;
}

// ---- 1. A round of 16 concurrent calls

void BM_SixteenCallRound(benchmark::State& state) {
  quiet_env("round");
  constexpr int kCalls = 16;
  // 50..200 ms in steps of 10, in a shuffled order so the slowest call is not the last one.
  std::vector<llm::ToolCall> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(delayed_call(i, 50 + 10 * ((i * 7) % kCalls)));
  RoundFigures figures;
  agent::ToolPhaseServices services;
  services.executor = delay_executor(figures);
  for (auto _ : state) run_round(state, calls, services, figures);
}
BENCHMARK(BM_SixteenCallRound)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- 1b. A round of 1000 concurrent calls, more than the pool's 256 threads

void BM_ThousandCallRound(benchmark::State& state) {
  quiet_env("round1000");
  ::setenv("QYX_TOOL_TIMEOUT", "30", 1);  // a starved pool shows as time-outs, not as a hang
  std::vector<llm::ToolCall> calls;
  for (int i = 0; i < 1000; ++i) calls.push_back(delayed_call(i, 50));
  RoundFigures figures;
  agent::ToolPhaseServices services;
  services.executor = delay_executor(figures);
  for (auto _ : state) run_round(state, calls, services, figures);
  ::unsetenv("QYX_TOOL_TIMEOUT");
}
BENCHMARK(BM_ThousandCallRound)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- 2. A ~10 MB JSON result

// An index answer: records with nested arrays and objects, Latin and Cyrillic strings, some of
// them over the 800-character string cut.
const json& big_value() {
  static const json v = [] {
    auto record = [](int i) {
      std::string summary;
      const int parts = 4 + i % 40;  // 4..43 phrases: about 100..1200 characters
      for (int k = 0; k < parts; ++k) summary += (k % 2 ? "обработка запроса модуля " : "parse config entry ") + std::to_string(k) + "; ";
      json children = json::array();
      for (int k = 0; k < 3 + i % 5; ++k)
        children.push_back({{"kind", k % 2 ? "fn" : "struct"}, {"name", "item_" + std::to_string(i) + "_" + std::to_string(k)},
                            {"span", {i, k, i + k}}});
      return json{{"id", i},
                  {"name", "модуль_" + std::to_string(i)},
                  {"path", "src/pkg" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".rs"},
                  {"tags", {"core", "сеть", "v" + std::to_string(i % 7)}},
                  {"meta", {{"summary", summary}, {"lines", i * 3 % 5000}, {"children", children}}}};
    };
    json items = json::array();
    std::size_t bytes = 0;
    for (int i = 0; bytes < 10u * 1024 * 1024; ++i) {
      json r = record(i);
      bytes += core::json_compact(r).size() + 1;
      items.push_back(std::move(r));
    }
    const std::size_t n = items.size();
    return json{{"source", "https://api.example.test/v1/index"}, {"items", std::move(items)}, {"total", n}};
  }();
  return v;
}
const std::string& big_text() {
  static const std::string t = core::json_compact(big_value());
  return t;
}
constexpr std::string_view kBigTool = "http_request";
constexpr std::string_view kBigArgs = R"({"method":"GET","url":"https://api.example.test/v1/index"})";

std::size_t big_cap() {
  return context::tool_result_cap(context::looks_like_tool_error(kBigTool, kBigArgs, big_text(), true));
}

void report_memory(benchmark::State& state, const PeakMemory::Figures& m) {
  state.counters["peak_hwm_MB"] = m.hwm_growth_mb;
  state.counters["peak_sampled_MB"] = m.sampled_growth_mb;
  state.counters["hwm_reset"] = m.hwm_reset ? 1 : 0;
}

// The whole per-call step for the one call: the ok flag and importance, the compact text, the cap, the spill file under tool_outputs/unknown/, the
// compact header, the event and the tool message.
void BM_CapBigResultPhase(benchmark::State& state) {
  quiet_env("cap");
  (void)big_text();
  // The value is copied before the clock starts and moved out by the executor, so the figures
  // are the phase's own (BM_CopyBigValue shows what the copy adds).
  json pending;
  auto exec = std::make_shared<ScriptedExecutor>(
      [&pending](std::string_view, std::string_view, std::stop_token) -> std::optional<agent::ToolResult> {
        return agent::ToolResult(std::move(pending));
      });
  agent::ToolPhaseServices services;
  services.executor = exec;
  const std::vector<llm::ToolCall> calls = {{"c1", std::string(kBigTool), std::string(kBigArgs)}};
  const fs::path spill_dir = base::resolve_data_dir() / "tool_outputs";
  for (auto _ : state) {
    qyx::testing::EventDrain ev(llm::kTurnEventCapacity);  // a phase run outside a turn
    agent::TurnArgs args;
    args.events = ev.sender();
    agent::TurnState st;
    pending = big_value();
    PeakMemory mem;
    const auto t0 = Clock::now();
    agent::run_tool_phase(args, st, calls, services);
    const double took = ms_since(t0);
    report_memory(state, mem.stop());
    state.counters["phase_ms"] = took;
    state.counters["result_MB"] = static_cast<double>(big_text().size()) / (1024.0 * 1024.0);
    state.counters["cap_chars"] = static_cast<double>(big_cap());
    state.counters["message_chars"] =
        st.messages.empty() ? 0.0 : static_cast<double>(st.messages.back().value("content", std::string()).size());
    std::size_t spilled = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(spill_dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) ++spilled;
    state.counters["spill_files"] = static_cast<double>(spilled);
    fs::remove_all(spill_dir, ec);
  }
}
BENCHMARK(BM_CapBigResultPhase)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The plain cut of the same text at the same cap (the form kept when the spill fails).
void BM_TruncateBigResult(benchmark::State& state) {
  const std::string& text = big_text();
  const std::size_t cap = big_cap();
  for (auto _ : state) {
    PeakMemory mem;
    const auto t0 = Clock::now();
    std::string cut = agent::truncate_tool_result(text, cap);
    const double took = ms_since(t0);
    report_memory(state, mem.stop());
    state.counters["truncate_ms"] = took;
    state.counters["out_chars"] = static_cast<double>(cut.size());
    benchmark::DoNotOptimize(cut);
  }
}
BENCHMARK(BM_TruncateBigResult)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the scripted executor alone costs: one copy of the value.
void BM_CopyBigValue(benchmark::State& state) {
  const json& v = big_value();
  for (auto _ : state) {
    PeakMemory mem;
    const auto t0 = Clock::now();
    json copy = v;
    benchmark::DoNotOptimize(copy);
    const double took = ms_since(t0);
    report_memory(state, mem.stop());
    state.counters["copy_ms"] = took;
  }
}
BENCHMARK(BM_CopyBigValue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- 3. A turn with chat_image events of up to 4 MB

constexpr int kImageCalls = 8;
constexpr std::size_t kImageKinds = 8;

// 0.5, 1.0 … 4.0 MB data URLs; the largest at the limit of what a round shows.
const std::vector<std::string>& image_urls() {
  static const std::vector<std::string> urls = [] {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < kImageKinds; ++k)
      out.push_back(bench::png_data_url(agent::kMaxRoundImageBytes * (k + 1) / kImageKinds, k + 1));
    return out;
  }();
  return urls;
}

// Round 1: kImageCalls read_image calls; round 2: the answer.
std::string image_turn_answer(int n) {
  std::string body;
  if (n == 1) {
    for (int k = 0; k < kImageCalls; ++k) {
      json call = {{"index", k},
                   {"id", "img" + std::to_string(k)},
                   {"type", "function"},
                   {"function",
                    {{"name", "read_image"}, {"arguments", core::json_compact(json{{"path", "shots/" + std::to_string(k) + ".png"}})}}}};
      body += "data: " + core::json_compact(json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}) + "\n\n";
    }
  } else {
    body += "data: {\"choices\":[{\"delta\":{\"content\":\"На скриншотах всё в порядке.\"},\"index\":0}]}\n\n";
  }
  body += "data: {\"choices\":[],\"usage\":{\"completion_tokens\":5,\"prompt_tokens\":1000}}\n\ndata: [DONE]\n\n";
  return body;
}

struct ImageTurnRun {
  double turn_ms = 0;     // until run_agent_turn returned
  double drained_ms = 0;  // until the reader had taken the last event
  std::size_t events = 0, images = 0, saved = 0;
  std::uint64_t image_event_bytes = 0;
  PeakMemory::Figures mem;
  std::string error;
};

// One turn whose calls each return images_per_call data URLs, its events read by a thread that
// frames each one as the SSE answer would and then sleeps reader_ms.
ImageTurnRun run_image_turn(const store::ChatStorePtr& store, int images_per_call, int reader_ms) {
  ImageTurnRun out;
  const fs::path project = bench::scratch_root() / ("project-" + std::to_string(images_per_call) + "-" + std::to_string(reader_ms));
  fs::create_directories(project);
  bench::SseEndpoint ep(image_turn_answer);
  auto exec = std::make_shared<ScriptedExecutor>(
      [images_per_call](std::string_view, std::string_view arguments, std::stop_token) -> std::optional<agent::ToolResult> {
        const json a = json::parse(arguments, nullptr, false);
        const std::string path = a.is_object() ? a.value("path", std::string()) : std::string();
        const std::size_t k = path.size() > 6 ? static_cast<std::size_t>(std::atoi(path.c_str() + 6)) : 0;
        json v = {{"path", path}, {"mime", "image/png"}};
        if (images_per_call == 1) {
          v["image_uri"] = image_urls()[k % kImageKinds];
        } else {
          json list = json::array();
          for (int j = 0; j < images_per_call; ++j) list.push_back(image_urls()[(k + j) % kImageKinds]);
          v["image_uris"] = std::move(list);
        }
        return agent::ToolResult(std::move(v));
      });

  const std::string chat_id = store::create_chat(*store, "bench", project.string()).value().id;
  auto [tx, rx] = llm::make_event_channel(llm::kTurnEventCapacity);
  std::atomic<std::size_t> events{0}, images{0};
  std::atomic<std::uint64_t> image_bytes{0};
  Clock::time_point last_event;
  PeakMemory mem;
  const auto t0 = Clock::now();
  std::thread reader([rx = std::move(rx), reader_ms, &events, &images, &image_bytes, &last_event]() mutable {
    while (auto ev = rx.recv()) {
      const std::string frame = ev->frame();
      benchmark::DoNotOptimize(frame.data());
      ++events;
      if (ev->name == "chat_image") {
        ++images;
        image_bytes += ev->data.size();
      }
      if (reader_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reader_ms));
    }
    last_event = Clock::now();
  });

  agent::TurnArgs a = qyx::testing::loopback_turn_args(ep.base(), {store, chat_id}, std::move(tx),
                                                       "открой скриншоты и скажи, что на них");
  a.llm.model = "m";
  a.llm.context_size = 131072;
  a.project_path = project.string();
  auto saved_cell = a.chat->chat_images;
  agent::TurnDeps d;
  d.tools.executor = exec;
  auto r = agent::run_agent_turn(std::move(a), d);
  out.turn_ms = ms_since(t0);
  reader.join();
  out.drained_ms = std::chrono::duration<double, std::milli>(last_event - t0).count();
  out.mem = mem.stop();
  if (!r) out.error = r.error();
  else if (ep.requests() != 2) out.error = "expected 2 requests, got " + std::to_string(ep.requests());
  out.events = events;
  out.images = images;
  out.image_event_bytes = image_bytes;
  out.saved = agent::read_cell(saved_cell).size();
  std::error_code ec;
  fs::remove_all(project, ec);
  return out;
}

// Args: images per call (8 calls), the slow reader's time per event. Each iteration runs the
// turn with a reader that keeps up, then with the slow one.
void BM_ImageTurnSlowReader(benchmark::State& state) {
  quiet_env("images");
  const int per_call = static_cast<int>(state.range(0));
  const int slow_ms = static_cast<int>(state.range(1));
  (void)image_urls();
  auto store = store::open_chat_store(base::resolve_data_dir());
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  for (auto _ : state) {
    const ImageTurnRun fast = run_image_turn(*store, per_call, 0);
    const ImageTurnRun slow = run_image_turn(*store, per_call, slow_ms);
    if (!fast.error.empty() || !slow.error.empty()) {
      state.SkipWithError((fast.error + " / " + slow.error).c_str());
      break;
    }
    state.counters["events"] = static_cast<double>(slow.events);
    state.counters["image_events"] = static_cast<double>(slow.images);
    state.counters["image_event_MB"] = static_cast<double>(slow.image_event_bytes) / (1024.0 * 1024.0);
    state.counters["images_saved"] = static_cast<double>(slow.saved);
    state.counters["fast_turn_ms"] = fast.turn_ms;
    state.counters["slow_turn_ms"] = slow.turn_ms;
    state.counters["slowdown"] = slow.turn_ms / fast.turn_ms;
    state.counters["slow_drained_ms"] = slow.drained_ms;
    state.counters["fast_peak_hwm_MB"] = fast.mem.hwm_growth_mb;
    state.counters["slow_peak_hwm_MB"] = slow.mem.hwm_growth_mb;
    state.counters["fast_peak_sampled_MB"] = fast.mem.sampled_growth_mb;
    state.counters["slow_peak_sampled_MB"] = slow.mem.sampled_growth_mb;
    state.counters["hwm_reset"] = fast.mem.hwm_reset && slow.mem.hwm_reset ? 1 : 0;
  }
}
BENCHMARK(BM_ImageTurnSlowReader)
    ->Args({1, 20})
    ->Args({10, 20})
    ->Args({10, 100})
    ->ArgNames({"images_per_call", "reader_ms"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
