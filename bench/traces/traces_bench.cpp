// The trace routes on loopback: GET /api/traces/report over many trace files of 1 to 10 MB
// (latency and peak memory), and GET /api/chats/{id}/trace on a 200 MB trace beside
// `tail -n 3000` of the same file, with the peak memory of the backward reader against a read of
// the whole file (what the route did before). QYX_BENCH_TRACE_FILES sets the number of files
// (default 100, about 550 MB; 1000 is the full size); everything is removed at exit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "base/settings.hpp"
#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "common/net/http_server.hpp"
#include "hub/client_registry.hpp"
#include "runner/generation_registry.hpp"
#include "store/chat_store.hpp"
#include "store/trace.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A turn's usual lines, repeated up to `bytes`; every 40th turn runs twice, every 25th tool
// call times out.
void write_trace(const std::filesystem::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk;
  const std::string pad(180, 'p');
  for (std::uint64_t written = 0, turn = 0; written < bytes; ++turn) {
    chunk.clear();
    chunk += R"({"kind":"turn_start","seq":1,"ts":"2026-01-01T00:00:00+00:00"})" "\n";
    chunk += R"({"kind":"run_start","seq":2,"ts":"2026-01-01T00:00:00+00:00"})" "\n";
    if (turn % 40 == 0) chunk += R"({"kind":"run_start","seq":3,"ts":"2026-01-01T00:00:00+00:00"})" "\n";
    for (int round = 1; round <= 4; ++round) {
      chunk += R"({"kind":"llm_response","round":)" + std::to_string(round) +
               R"(,"content_chars":0,"reasoning_chars":1200,"tool_calls":["read_file"],"ts":"2026-01-01T00:00:01+00:00"})" "\n";
      chunk += R"({"kind":"tool_result","name":"read_file","arguments":"{\"path\":\"src/f)" + std::to_string(turn % 97) +
               R"(.rs\"}","ok":)" + (turn % 25 == 0 ? "false" : "true") + R"(,"elapsed_ms":40,"result":")" + pad +
               R"(","ts":"2026-01-01T00:00:02+00:00"})" "\n";
    }
    chunk += R"({"kind":"turn_done","text_chars":120,"stats":{"ms":42000},"ts":"2026-01-01T00:00:03+00:00"})" "\n";
    out << chunk;
    written += chunk.size();
  }
}

struct Timed {
  double ms = 0;
  bench::PeakMemory::Figures mem;
  int status = 0;
  std::size_t body = 0;
};

Timed timed_get(int port, const std::string& path) {
  bench::PeakMemory peak;
  const auto t0 = Clock::now();
  auto r = testing::http_request(port, "GET", path);
  Timed t{ms_since(t0), peak.stop(), r.status, r.body.size()};
  return t;
}

}  // namespace

int main() {
  ::setenv("QYX_HOME", (bench::scratch_dir("traces") / "h").c_str(), 1);
  ::setenv("QYX_TRACE", "0", 1);
  ::unsetenv("QYX_TRACE_DIR");
  const char* env = std::getenv("QYX_BENCH_TRACE_FILES");
  const int files = env ? std::max(1, std::atoi(env)) : 100;

  api::AppState state;
  auto store = store::open_chat_store(base::resolve_data_dir());
  if (!store) return std::fprintf(stderr, "store: %s\n", store.error().c_str()), 1;
  state.store = *store;
  state.clients = std::make_shared<hub::ClientRegistry>();
  state.generations = std::make_shared<runner::GenerationRegistry>();
  auto srv = net::Server::bind(app::build_api_router(state), "127.0.0.1", 0);
  if (!srv) return std::fprintf(stderr, "bind: %s\n", srv.error().c_str()), 1;
  (*srv)->start();
  const int port = (*srv)->port();

  const auto dir = store::trace_dir();
  std::filesystem::create_directories(dir);
  std::uint64_t total = 0;
  for (int i = 0; i < files; ++i) {
    const std::uint64_t bytes = (1 + i % 10) * 1000ull * 1000;
    write_trace(dir / ("chat" + std::to_string(i) + ".jsonl"), bytes);
    total += bytes;
  }
  for (int run = 0; run < 2; ++run) {
    Timed t = timed_get(port, "/api/traces/report");
    std::printf("traces/report over %d files (%.0f MB): %.0f ms, status %d, answer %.1f MB, peak growth %.1f MB "
                "(sampled %.1f MB, hwm reset %d)\n",
                files, static_cast<double>(total) / 1e6, t.ms, t.status, static_cast<double>(t.body) / 1e6,
                t.mem.hwm_growth_mb, t.mem.sampled_growth_mb, t.mem.hwm_reset ? 1 : 0);
  }
  for (int i = 0; i < files; ++i) std::filesystem::remove(dir / ("chat" + std::to_string(i) + ".jsonl"));

  const auto big = store::trace_file_path("bigtrace");
  write_trace(big, 200ull * 1000 * 1000);
  for (int run = 0; run < 3; ++run) {
    Timed t = timed_get(port, "/api/chats/bigtrace/trace");
    std::printf("chats/{id}/trace on 200 MB (3000 lines): %.1f ms, status %d, peak growth %.1f MB (sampled %.1f MB)\n",
                t.ms, t.status, t.mem.hwm_growth_mb, t.mem.sampled_growth_mb);
  }
  auto t0 = Clock::now();
  const std::string cmd = "tail -n 3000 '" + big.string() + "' > /dev/null";
  const int rc = std::system(cmd.c_str());
  std::printf("tail -n 3000 on the same file: %.1f ms (rc %d)\n", ms_since(t0), rc);
  {
    // The former reader: the whole file in memory before its last lines were split off.
    bench::PeakMemory peak;
    t0 = Clock::now();
    auto whole = core::read_file(big);
    const double ms = ms_since(t0);
    const std::size_t size = whole ? whole->size() : 0;
    whole.reset();
    auto m = peak.stop();
    std::printf("whole-file read of the same file (the former reader): %.1f ms, %zu bytes, peak growth %.1f MB\n", ms,
                size, m.hwm_growth_mb);
  }
  std::filesystem::remove(big);
  return 0;
}
