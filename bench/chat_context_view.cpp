// The context view of a large chat through the server's router, in process: a 128k context, the
// real catalogue (no pack filter) and 2,000 messages. Reported per request, and split into its
// two costly parts: building the tool list and counting tokens (the tool list's JSON text and
// every selected history message). Also the chat's LLM view against an endpoint that accepts
// connections and never answers, which the page pays on every chat open.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "bench/support/bench_support.hpp"
#include "bench/support/router_timing.hpp"
#include "catalog/fit_tool_schemas.hpp"
#include "common/net/http_server.hpp"
#include "llm/tokenizer.hpp"
#include "runner/history_select.hpp"
#include "runner/turn_plan.hpp"
#include "runner/turn_wiring.hpp"
#include "store/chat_ops.hpp"

namespace {

using nlohmann::json;

constexpr int kMessages = 2000;
constexpr std::uint64_t kContext = 128000;

struct Fixture {
  qyx::api::AppState state;
  std::shared_ptr<qyx::net::Router> router;
  qyx::bench::ModelsEndpoint endpoint{R"({"data":[{"id":"m","context_length":128000}]})"};
  qyx::bench::SilentEndpoint silent;
  std::string answering_chat, silent_chat;

  Fixture() {
    const auto home = qyx::bench::scratch_dir("context-view") / "home";
    ::setenv("QYX_HOME", home.c_str(), 1);
    for (const char* v : {"QYX_LLM_API_BASE", "QYX_LLM_API_KEY", "QYX_DATA_DIR"}) ::unsetenv(v);
    state.store = *qyx::store::open_chat_store(home / "data");
    state.clients = std::make_shared<qyx::hub::ClientRegistry>();
    state.generations = std::make_shared<qyx::runner::GenerationRegistry>();
    router = qyx::app::build_api_router(state);
    answering_chat = chat(endpoint.port());
    silent_chat = chat(silent.port());
  }

  std::string chat(int port) {
    auto c = qyx::store::create_chat(*state.store, "bench", "");
    (void)qyx::store::update_chat(*state.store, c->id, [&](qyx::store::Chat& ch) {
      for (int i = 0; i < kMessages; ++i)
        ch.messages.push_back({i % 2 ? "assistant" : "user", "сообщение " + std::to_string(i) + " " + std::string(200, 'x'),
                               "2026-01-01T00:00:00+00:00", {}, {}});
      ch.llm_snapshot = json{{"name", "b"}, {"apiBase", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
                             {"model", "m"}, {"apiKey", "k"}, {"maxContextTokens", kContext}};
      ch.llm_context_custom = true;
    });
    return c->id;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void get(benchmark::State& state, const std::string& path) { qyx::bench::time_gets(state, *fixture().router, path); }

void BM_ContextView(benchmark::State& s) { get(s, "/api/chats/" + fixture().answering_chat + "/context"); }

void BM_ToolListBuild(benchmark::State& s) {
  const auto& build = qyx::runner::turn_deps().tool_list;
  std::size_t tools = 0;
  for (auto _ : s) {
    auto list = build(nullptr, {}, {}, {}, 0);
    tools = list->defs.size();
    benchmark::DoNotOptimize(list);
  }
  s.counters["tools"] = static_cast<double>(tools);
}

void BM_TokenCounting(benchmark::State& s) {
  const auto tools = qyx::runner::turn_deps().tool_list(nullptr, {}, {}, {}, 0)->defs;
  const auto chat = *qyx::store::load_chat(*fixture().state.store, fixture().answering_chat);
  for (auto _ : s) {
    auto schema = qyx::catalog::count_json_tokens(tools);
    auto pick = qyx::runner::select_history_messages(chat.messages, 0, qyx::runner::history_token_budget(kContext));
    std::uint64_t tokens = 0;
    for (const auto& item : pick.items) tokens += qyx::llm::count_tokens(item.role) + qyx::llm::count_tokens(item.content) + 4;
    benchmark::DoNotOptimize(schema);
    benchmark::DoNotOptimize(tokens);
  }
}

void BM_ChatLlmSilentEndpoint(benchmark::State& s) { get(s, "/api/chats/" + fixture().silent_chat + "/llm"); }

BENCHMARK(BM_ContextView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolListBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenCounting)->Unit(benchmark::kMillisecond);
// Each call waits out the probe's time limits: a few iterations tell it.
BENCHMARK(BM_ChatLlmSilentEndpoint)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
