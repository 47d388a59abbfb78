// The server-side tools on large inputs: web_fetch and http_request of a 10 MB HTML page served
// on loopback (time, and the growth of resident memory while one call runs: the HTML strip is
// one linear pass, so memory stays a small multiple of the page), the HTML strip alone on
// 1, 5 and 10 MB (linear time), and chat_view_json and render_chat_markdown on a chat of 5,000
// messages and 2,000 tool events.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "agent/tool_executor.hpp"
#include "bench/support/bench_support.hpp"
#include "common/net/http_server.hpp"
#include "runner/chat_markdown.hpp"
#include "runner/chat_view.hpp"
#include "search/html_text.hpp"
#include "tools/tool_executor.hpp"

namespace {

using nlohmann::json;

// Rows are appended whole, so the page ends up slightly longer than bytes: the last row may
// overshoot, and the closing tags follow. Each row mixes tags, five kinds of entity and a line of
// spaces, which gives a text extractor something to do on every row.
std::string html_page(std::size_t bytes) {
  std::string page = "<html><head><title>Big</title></head><body>\n";
  const std::string row = "<div class=\"row\"><p>Tom &amp; Jerry &lt;3&gt; &quot;quoted&quot;&nbsp;text</p></div>\n  \n";
  while (page.size() < bytes) page += row;
  page += "</body></html>\n";
  return page;
}

// The request handler captures this and reads page on each request, so the object must stay at one
// address while the server runs. page is declared before server, so on destruction the server goes
// first and the page its handler reads goes after it.
struct PageServer {
  std::string page = html_page(10u << 20);
  std::unique_ptr<qyx::net::Server> server;
  PageServer() {
    auto router = std::make_shared<qyx::net::Router>();
    router->get("/big", [this](qyx::net::Request&) {
      qyx::net::Response r;
      r.content_type = "text/html; charset=utf-8";
      r.body = page;
      return r;
    });
    // Port 0 lets the system pick a free port; url() asks the server for the number it got.
    if (auto s = qyx::net::Server::bind(router, "127.0.0.1", 0)) {
      server = std::move(*s);
      server->start();
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/big"; }
};

// Built on the first call, which happens while a benchmark's arguments are being made, so the page
// and the server start stay out of the timed loop. Both HTTP benchmarks share the one instance.
PageServer& pages() {
  static PageServer s;
  return s;
}

// Runs one tool repeatedly and keeps the worst memory growth over the iterations. The memory probe
// starts and stops inside the loop, so its own cost and the args.dump() call are part of the
// reported time.
void run_tool(benchmark::State& state, const char* tool, const json& args) {
  qyx::tools::Executor exec;
  qyx::agent::ToolExecContext ctx;
  double peak = 0;
  for (auto _ : state) {
    qyx::bench::PeakMemory mem;
    auto r = exec.dispatch_tool_call(tool, args.dump(), ctx, {});
    const auto f = mem.stop();
    // The kernel's high-water mark catches spikes that fall between two samples, so the larger of
    // the two figures is taken.
    peak = std::max(peak, std::max(f.hwm_growth_mb, f.sampled_growth_mb));
    // Success has two levels here: the outer result and the value inside it. Either one failing
    // marks the benchmark as failed instead of reporting a time for it.
    if (!r || !*r) state.SkipWithError("tool failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["page_MB"] = static_cast<double>(pages().page.size()) / (1 << 20);
  state.counters["peak_growth_MB"] = peak;
}

void BM_WebFetch10MB(benchmark::State& state) { run_tool(state, "web_fetch", {{"url", pages().url()}}); }
void BM_HttpRequest10MB(benchmark::State& state) { run_tool(state, "http_request", {{"url", pages().url()}}); }

// The argument is in units of 2^20 bytes, so Arg(5) asks for 5,242,880. Throughput is computed
// from the real page size; if the strip is linear, it stays about level over the three sizes.
void BM_HtmlStrip(benchmark::State& state) {
  const std::string page = html_page(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(qyx::search::decode_html_entities(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

qyx::store::Chat big_chat() {
  qyx::store::Chat c;
  c.id = "bench";
  c.title = "Большой чат";
  c.created_at = c.updated_at = "2026-01-01T00:00:00+00:00";
  for (int i = 0; i < 5000; ++i) {
    qyx::store::Message m;
    // The reasoning test comes first because index 9 is odd and would otherwise be an assistant
    // message. Every ten messages hold five user, four assistant and one reasoning, so 5,000 give
    // 2,500, 2,000 and 500.
    m.role = i % 10 == 9 ? "reasoning" : i % 2 ? "assistant" : "user";
    m.content = "  Сообщение " + std::to_string(i) + "\nс двумя строками и кодом `x = " + std::to_string(i) + "`  ";
    m.ts = "2026-01-01T00:00:00+00:00";
    c.messages.push_back(std::move(m));
  }
  for (int i = 0; i < 2000; ++i) {
    const bool call = i % 2 == 0;
    // Steps of two in i % 6 give a call and the result after it the same name: 0 and 1 are
    // edit_file, 2 and 3 read_file, 4 and 5 local_exec.
    const std::string name = i % 6 < 2 ? "edit_file" : i % 6 < 4 ? "read_file" : "local_exec";
    json ev{{"kind", call ? "call" : "result"},
            {"name", name},
            {"arguments", json{{"path", "src/file" + std::to_string(i % 50) + ".cpp"}, {"old", "a"}, {"new", "b"}}.dump()}};
    if (!call) {
      // Results have odd indexes, so the failed ones are 7, 21, 35 and so on up to 1995: 143 of
      // the 1,000.
      ev["ok"] = i % 7 != 0;
      ev["preview"] = std::string(400, 'p');
      ev["diff"] = std::string(1500, 'd');
    }
    c.tool_events.push_back(std::move(ev));
  }
  return c;
}

void BM_ChatViewJson(benchmark::State& state) {
  const qyx::store::Chat c = big_chat();
  for (auto _ : state) benchmark::DoNotOptimize(qyx::runner::chat_view_json(c.tool_events));
  state.counters["tool_events"] = static_cast<double>(c.tool_events.size());
}

void BM_RenderChatMarkdown(benchmark::State& state) {
  const qyx::store::Chat c = big_chat();
  for (auto _ : state) benchmark::DoNotOptimize(qyx::runner::render_chat_markdown(c));
  state.counters["messages"] = static_cast<double>(c.messages.size());
}

}  // namespace

// The iteration count is fixed, so the library doesn't search for one by repeating 10 MB calls.
BENCHMARK(BM_WebFetch10MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HttpRequest10MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HtmlStrip)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatViewJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderChatMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
