// LLM settings without a cache, the profile listing against endpoints that hang, and the
// server's start-up passes over 5,000 chats.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "api/llm_config_routes.hpp"
#include "common/core/fs.hpp"
#include "common/proc/process.hpp"
#include "llm/llm_settings.hpp"
#include "llm/profile_store.hpp"
#include "store/chat_ops.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "bench/support/bench_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Measures reading the LLM settings, resolving a chat's profile, listing profiles whose endpoint
// stays silent, and starting the server binary on a filled store. Each benchmark first writes its
// profiles file with with_profiles, which also moves QYX_HOME. The start-up benchmark runs the
// server as a child process with a home of its own and copies the profiles file there. The path is
// asked for anew on each call, and the code relies on getting the same directory back.
fs::path bench_root() {
  return qyx::bench::scratch_dir("llm");
}

// Sets QYX_HOME before saving, since the file's place follows from it. The profiles are p0 to
// p(n-1), all with the same base; p0 is made active, so n must be at least 1.
void with_profiles(int n, const std::string& base) {
  ::setenv("QYX_HOME", (bench_root() / "h").c_str(), 1);
  qyx::llm::ProfilesFile f;
  for (int i = 0; i < n; ++i) {
    qyx::llm::Profile p;
    p.name = "p" + std::to_string(i);
    p.apiBase = base;
    p.model = "m";
    f.profiles.push_back(p);
  }
  f.active = "p0";
  (void)qyx::llm::save_llm_profiles(f);
}

void BM_LlmSettings(benchmark::State& state) {
  with_profiles(5, "http://127.0.0.1:8080/v1");
  for (auto _ : state) benchmark::DoNotOptimize(qyx::llm::llm_settings());
}
BENCHMARK(BM_LlmSettings)->Unit(benchmark::kMicrosecond);

void BM_ResolveChatLlm(benchmark::State& state) {
  with_profiles(5, "http://127.0.0.1:8080/v1");
  qyx::store::Chat chat;
  // Names one of the five saved profiles and also carries a snapshot, so the resolver has both
  // sources before it.
  chat.llm_profile = "p3";
  chat.llm_snapshot = json{{"name", "snap"}, {"apiBase", "http://127.0.0.1:8080/v1"}};
  for (auto _ : state) benchmark::DoNotOptimize(qyx::llm::resolve_chat_llm(chat));
}
BENCHMARK(BM_ResolveChatLlm)->Unit(benchmark::kMicrosecond);

// Five local profiles on a port that accepts connections and never answers.
void BM_ListProfilesHanging(benchmark::State& state) {
  // Declared before the loop so that the port in the profiles stays open for the whole
  // measurement.
  qyx::bench::SilentEndpoint silent(64);
  with_profiles(5, "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1");
  qyx::api::AppState st;
  for (auto _ : state) {
    qyx::net::Request req;
    benchmark::DoNotOptimize(qyx::api::handle_list_llm_profiles(st, req));
  }
}
// Real time, because the call mostly waits and CPU time would hardly show it; one iteration is
// enough when each takes that long.
BENCHMARK(BM_ListProfilesHanging)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Launch to start line with 5,000 stored chats; the first start gives each chat its snapshot.
void BM_StartupPasses5kChats(benchmark::State& state) {
  fs::path root = bench_root() / "start";
  // Chats left by an earlier run might already have their snapshots, and the first start would
  // then not be a cold one.
  fs::remove_all(root);
  ::setenv("QYX_HOME", (root / "h").c_str(), 1);
  {
    // The inner block lets go of the store before the server process opens the same directory.
    auto store = *qyx::store::open_chat_store(root / "d");
    qyx::store::Chat c = qyx::store::create_chat(*store, "t", "").value();
    for (int i = 0; i < 5000; ++i) {
      // The same chat is saved again under 5,000 ids, c10000000 to c10004999, each with six
      // messages.
      c.id = "c" + std::to_string(10000000 + i);
      c.messages.assign(6, qyx::store::Message{"user", "a message of a few words", "t", {}, std::nullopt});
      qyx::store::save_chat(*store, c);
    }
  }
  // This moves QYX_HOME back to the shared home and writes the file there, hence the copy into the
  // home that the child will use.
  with_profiles(1, "http://127.0.0.1:9/v1");
  (void)qyx::core::write_atomic(root / "h/data/llm_profiles.json",
                                *qyx::core::read_file(bench_root() / "h/data/llm_profiles.json"));
  int run = 0;
  for (auto _ : state) {
    auto env = qyx::proc::current_environment();
    env["QYX_DATA_DIR"] = (root / "d").string();
    env["QYX_HOME"] = (root / "h").string();
    env["QYX_PORT"] = "0";
    env["QYX_BIND"] = "127.0.0.1";
    qyx::proc::SpawnOptions o;
    o.argv = {qyx::testing::server_bin()};
    o.env = env;
    auto t0 = std::chrono::steady_clock::now();
    auto child = qyx::proc::Child::spawn(o);
    // The first newline on the child's output counts as the start line; after 120 seconds without
    // one the result is false.
    bool up = (*child)->wait_output([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                                    std::chrono::seconds(120));
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The benchmark uses manual time, in seconds, so the preparation of the environment is left
    // out.
    state.SetIterationTime(ms / 1000.0);
    // The two iterations share one data directory: the first reports cold_ms, the second, on chats
    // already processed, warm_ms.
    state.counters[run++ == 0 ? "cold_ms" : "warm_ms"] = ms;
    if (!up) state.SkipWithError("server did not start");
  }
}
BENCHMARK(BM_StartupPasses5kChats)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
