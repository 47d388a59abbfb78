// Figures of the pack tools over the data folder's files and of page screenshots:
// knowledge_search and cost_track on 50 MB files against `rg -i -c` and `head -n 200` on the same
// files in the same run (the floor), and screenshot_context end to end (the real client's
// chromium, read-back, the scripted vision endpoint) with the temporary folder's size before and
// after QYX_BENCH_SHOTS calls (1000 unless set).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/app_state.hpp"
#include "bench/support/bench_support.hpp"
#include "bench/support/client_child.hpp"
#include "bench/support/loopback_hub.hpp"
#include "hub/client_registry.hpp"
#include "packs/pack_dispatch.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace fs = qyx::bench::fs;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, const std::vector<double>& lat) {
  const auto p = qyx::bench::percentiles(lat);
  std::printf("%-52s p50 %9.2f ms  p95 %9.2f ms  (%zu calls)\n", what, p.p50, p.p95, lat.size());
}

// The time includes starting the shell that std::system runs. A failed command yields -1, a value
// no timing can have.
double timed_shell(const std::string& cmd) {
  const auto t = Clock::now();
  const int rc = std::system((cmd + " >/dev/null").c_str());
  // std::system returns the wait status, which carries the exit code in its second byte, so 256
  // means exit code 1.
  return rc == 0 || rc == 256 ? ms(Clock::now() - t) : -1;  // rg -c exits 1 without a match
}

// Turns a reply without an outcome into the error "stopped", so callers have one kind of result to
// check.
qyx::agent::ToolResult call(const char* tool, const json& args, const qyx::agent::ToolExecContext& ctx) {
  // Built on the first call and shared by all later ones, so its construction is not paid again in
  // each sample.
  static const qyx::tools::OutwardServices services;
  auto r = qyx::packs::dispatch_pack_tool(tool, args, ctx, services, {});
  return r.outcome ? *r.outcome : qyx::agent::ToolResult(std::unexpected(std::string("stopped")));
}

// Adds up the regular files at every depth; a folder that cannot be opened counts as 0.
std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

// About 50 MB of notes; one in 5000 mentions the word searched for.
void make_files(const fs::path& data) {
  std::ofstream k(data / "knowledge.jsonl");
  // The loop is bounded by bytes written, not by a number of notes, so the file ends with the line
  // that reaches 50 MB.
  for (std::size_t i = 0, bytes = 0; bytes < 50'000'000; ++i) {
    std::string text = "заметка " + std::to_string(i) + " о сборке, тестах и развёртывании сервиса";
    // The first match is note 4999, then 9999 and so on. The word is capitalised here while the
    // searches ask for "docker", so both sides have to ignore case to find it.
    if (i % 5000 == 4999) text += " через Docker";
    const std::string line = json{{"tags", "ops"}, {"text", text}, {"ts", "2026-01-01T10:00:00+00:00"}}.dump() + "\n";
    k << line;
    bytes += line.size();
  }
  std::ofstream t(data / "tokens.jsonl");
  for (std::size_t i = 0, bytes = 0; bytes < 50'000'000; ++i) {
    // The modulo terms vary the values from line to line without randomness, so each run reads the
    // same file. The day runs from 10 to 29 and therefore needs no zero padding.
    const std::string line = json{{"chat_id", "c" + std::to_string(i % 97)},
                                  {"completion_tokens", i % 300},
                                  {"prompt_cache_hit_tokens", i % 5000},
                                  {"prompt_cache_miss_tokens", i % 700},
                                  {"ts", "2026-01-" + std::to_string(10 + i % 20) + "T10:00:00+00:00"}}
                                 .dump() +
                             "\n";
    t << line;
    bytes += line.size();
  }
}

void data_files(const fs::path& dir) {
  const fs::path data = dir / "data";
  fs::create_directories(data);
  ::setenv("QYX_DATA_DIR", data.c_str(), 1);
  // The streams close when make_files returns, so both files are complete before anything is
  // timed.
  make_files(data);
  qyx::agent::ToolExecContext ctx;
  constexpr int kRounds = 10;
  std::vector<double> rg, search, head, cost;
  // The four measurements take turns within each round, so a change in machine load or in the file
  // cache falls on the tools and their floors alike.
  for (int i = 0; i < kRounds; ++i) {
    rg.push_back(timed_shell("rg -i -c docker '" + (data / "knowledge.jsonl").string() + "'"));
    auto a = Clock::now();
    // The limit is higher than the number of notes in the file, so it cuts off no match, as rg
    // also has to count all of them.
    auto r = call("knowledge_search", {{"query", "docker"}, {"limit", 1000000}}, ctx);
    search.push_back(ms(Clock::now() - a));
    // Printed in the first round only and after the clock was read, so formatting is not part of
    // the sample.
    if (i == 0) std::printf("knowledge_search found %s notes\n", r ? (*r)["count"].dump().c_str() : r.error().c_str());
    // Reads just the first 200 lines, the floor for a tool whose work is 200 lines of a large
    // file.
    head.push_back(timed_shell("head -n 200 '" + (data / "tokens.jsonl").string() + "'"));
    a = Clock::now();
    r = call("cost_track", json::object(), ctx);
    cost.push_back(ms(Clock::now() - a));
    if (i == 0) std::printf("cost_track rows %s\n", r ? (*r)["rows"].dump().c_str() : r.error().c_str());
  }
  report("rg -i -c on knowledge.jsonl (50 MB)", rg);
  report("knowledge_search, every match (50 MB)", search);
  report("head -n 200 on tokens.jsonl (50 MB)", head);
  report("cost_track, 200 lines (50 MB)", cost);
}

int screenshots(const fs::path& dir) {
  const char* n_env = std::getenv("QYX_BENCH_SHOTS");
  // atoi gives 0 for text that is no number, and max lifts that to 1: "25" gives 25 shots, "abc"
  // gives 1, and an unset variable 1000.
  const int shots = n_env ? std::max(1, std::atoi(n_env)) : 1000;
  // tmp becomes TMPDIR before any child is started here, and it is the folder whose size is
  // compared before and after the shots.
  const fs::path tmp = dir / "server_tmp", site = dir / "site";
  fs::create_directories(tmp);
  fs::create_directories(site);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  std::ofstream(site / "index.html") << "<html><body><h1>Сводка</h1><button>OK</button></body></html>";
  const int page_port = qyx::testing::free_port();
  qyx::proc::SpawnOptions po;
  po.argv = {"python3", "-m", "http.server", std::to_string(page_port), "--bind", "127.0.0.1", "--directory", site.string()};
  // The handle stays in scope to the end of the function, because the page has to be served until
  // the last shot.
  auto page = qyx::proc::Child::spawn(po);
  if (!page) return 1;
  // A started process does not mean an open port yet, so the page is requested every 50 ms until
  // it answers 200 or 20 seconds have passed.
  for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(50ms))
    if (qyx::testing::http_request(page_port, "GET", "/index.html").status == 200) break;

  qyx::testing::FakeLlm fake;
  // One scripted reply per shot and one to spare: 1000 shots get 1001 replies, all the same.
  std::vector<json> answers(static_cast<std::size_t>(shots) + 1,
                            qyx::testing::fake_chat::plain_json({{"choices", {{{"message", {{"content", "Кнопка OK"}}}}}}}));
  if (!fake.ok() || !fake.set_chat(answers)) return 1;

  qyx::bench::LoopbackHub hub;
  auto client = qyx::bench::start_bench_client(hub.base, 1, dir / "client", qyx::testing::free_port());
  // The client registers with the hub on its own time, so the loop polls until the list is no
  // longer empty or a minute has gone by.
  for (auto end = Clock::now() + 60s; Clock::now() < end && qyx::hub::list_clients(*hub.state.clients).empty();)
    std::this_thread::sleep_for(50ms);
  qyx::agent::ToolExecContext ctx;
  ctx.hub = hub.state.hub;
  ctx.project_path = (dir / "proj").string();
  fs::create_directories(ctx.project_path);
  ctx.yolo = true;
  // The model's address is that of the scripted endpoint, which is what makes the description
  // predictable.
  ctx.llm.api_base = fake.api_base();
  ctx.llm.model = "vision";

  const std::string url = "http://127.0.0.1:" + std::to_string(page_port) + "/index.html";
  // Taken after the wait for the client, so files its start had already put there are in both
  // figures and do not look like growth from the calls.
  const std::uint64_t before = folder_bytes(tmp);
  std::vector<double> lat;
  int ok = 0;
  for (int i = 0; i < shots; ++i) {
    const auto a = Clock::now();
    auto r = call("screenshot_context", {{"url", url}}, ctx);
    lat.push_back(ms(Clock::now() - a));
    // A shot counts only when the description is the scripted text, which shows that the reply of
    // the vision endpoint came through to the result. The leading r keeps a failed call from being
    // dereferenced.
    ok += r && (*r)["ok"] == true && (*r)["description"] == "Кнопка OK";
    // Shows why a first call failed, cut to 400 bytes; later failures show up only in the total.
    if (i == 0 && !(r && (*r)["ok"] == true)) std::printf("first call: %s\n", r ? r->dump().substr(0, 400).c_str() : r.error().c_str());
  }
  report("screenshot_context end to end", lat);
  std::printf("screenshots described: %d of %d; temporary folder %llu bytes before, %llu after\n", ok, shots,
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(folder_bytes(tmp)));
  return 0;
}

}  // namespace

int main() {
  qyx::packs::install_pack_dispatch();
  const auto dir = qyx::bench::scratch_dir("pack_files");
  data_files(dir);
  // The status of the screenshot part becomes the exit code, so a page server or scripted endpoint
  // that did not start makes the run fail.
  return screenshots(dir);
}
