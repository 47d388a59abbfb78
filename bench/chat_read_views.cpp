// The two chat read views through the server's router, in process: the full view (every
// message and tool event, and the context probe of the chat's endpoint) and the meta view (one
// store read, no network), for chats of 100, 2,000 and 10,000 messages with as many tool
// events. The chat's endpoint either answers its model list at once or accepts connections and
// never answers, so the full view waits out the probe's limits. Each run reports p50 and p95.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "bench/support/bench_support.hpp"
#include "bench/support/router_timing.hpp"
#include "common/net/http_server.hpp"
#include "store/chat_ops.hpp"

namespace {

using nlohmann::json;

struct Fixture {
  qyx::api::AppState state;
  std::shared_ptr<qyx::net::Router> router;
  std::map<std::pair<int, int>, std::string> chats;  // (messages, port) -> id

  Fixture() {
    ::setenv("QYX_HOME", (qyx::bench::scratch_dir("chat-views") / "home").c_str(), 1);
    for (const char* v : {"QYX_LLM_API_BASE", "QYX_LLM_API_KEY", "QYX_DATA_DIR"}) ::unsetenv(v);
    state.store = *qyx::store::open_chat_store(qyx::bench::scratch_dir("chat-views") / "home" / "data");
    state.clients = std::make_shared<qyx::hub::ClientRegistry>();
    state.generations = std::make_shared<qyx::runner::GenerationRegistry>();
    router = qyx::app::build_api_router(state);
  }

  const std::string& chat(int messages, int port) {
    auto& id = chats[{messages, port}];
    if (!id.empty()) return id;
    auto c = qyx::store::create_chat(*state.store, "bench", "");
    id = c->id;
    (void)qyx::store::update_chat(*state.store, id, [&](qyx::store::Chat& ch) {
      for (int i = 0; i < messages; ++i) {
        ch.messages.push_back({i % 2 ? "assistant" : "user", std::string(200, 'x'), "2026-01-01T00:00:00+00:00", {}, {}});
        ch.tool_events.push_back(json{{"name", "read_file"}, {"arguments", "{\"path\":\"a.cpp\"}"},
                                      {"preview", std::string(300, 'y')}, {"ok", true}});
      }
      ch.llm_snapshot = json{{"name", "b"}, {"apiBase", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
                             {"model", "m"}, {"maxContextTokens", 128000}};
      ch.stats = json::object();
    });
    return id;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}
qyx::bench::ModelsEndpoint& answering() {
  static qyx::bench::ModelsEndpoint e(R"({"data":[{"id":"m","context_length":32768}]})");
  return e;
}
qyx::bench::SilentEndpoint& silent() {
  static qyx::bench::SilentEndpoint e;
  return e;
}

void run_view(benchmark::State& state, bool meta, bool never_answers) {
  const int messages = static_cast<int>(state.range(0));
  const int port = never_answers ? silent().port() : answering().port();
  const std::string path = "/api/chats/" + fixture().chat(messages, port) + (meta ? "/meta" : "");
  qyx::bench::time_gets(state, *fixture().router, path);
}

void BM_FullView(benchmark::State& s) { run_view(s, false, false); }
void BM_FullViewSilentEndpoint(benchmark::State& s) { run_view(s, false, true); }
void BM_MetaView(benchmark::State& s) { run_view(s, true, false); }
void BM_MetaViewSilentEndpoint(benchmark::State& s) { run_view(s, true, true); }

BENCHMARK(BM_FullView)->Arg(100)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetaView)->Arg(100)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetaViewSilentEndpoint)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
// Each call waits out the probe's time limits: a few iterations tell it.
BENCHMARK(BM_FullViewSilentEndpoint)->Arg(100)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
