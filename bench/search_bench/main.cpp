// Figures of the cross-repository and fallback symbol searches: the reference scan of a
// 3000-file tree (wall time, peak memory) against ripgrep looking for the same symbol followed by
// "(" or "::" in the same tree; and search_company over a scripted answer of 10,000 rows, sorted
// by repository before the row cap (time per call, bound 50 ms), beside the GraphQL exchange alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "search/sourcegraph.hpp"
#include "search/sourcegraph_tools.hpp"
#include "search/symbol_fallback.hpp"
#include "common/core/json_read.hpp"
#include "common/net/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// 3000 source files of 60 lines in 30 folders; every 20th calls the symbol, so the scan reads
// the whole tree (150 references, under the cap of 200).
std::string make_tree(const fs::path& root) {
  static const char* kExt[] = {"rs", "py", "ts"};
  for (int i = 0; i < 3000; ++i) {
    const fs::path dir = root / ("mod" + std::to_string(i % 30)) / ("sub" + std::to_string(i % 7));
    fs::create_directories(dir);
    std::string text;
    for (int l = 0; l < 60; ++l)
      text += "let value_" + std::to_string(l) + " = compute(" + std::to_string(i) + ", " + std::to_string(l) + ");\n";
    if (i % 20 == 0) text += "    target_symbol(" + std::to_string(i) + ");\n";
    qyx::core::write_atomic(dir / ("f" + std::to_string(i) + "." + kExt[i % 3]), text);
  }
  const fs::path def = root / "def.rs";
  qyx::core::write_atomic(def, "pub fn target_symbol(x: u32) {}\n");
  return def.string();
}

}  // namespace

int main() {
  const fs::path scratch = qyx::bench::scratch_dir("search_bench");
  const fs::path tree = scratch / "tree";
  const std::string def = make_tree(tree);

  // 1. The reference scan against ripgrep, five runs each after one warm-up.
  std::vector<double> scan_ms, rg_ms;
  std::size_t refs = 0;
  qyx::search::fallback_find_references(def, 1, 8, tree.string());
  qyx::bench::PeakMemory peak;
  for (int run = 0; run < 5; ++run) {
    const auto t = Clock::now();
    const json r = qyx::search::fallback_find_references(def, 1, 8, tree.string());
    scan_ms.push_back(ms_since(t));
    refs = r["calls"].size();
  }
  const auto mem = peak.stop();
  const std::string rg = "rg -n --no-heading -e 'target_symbol\\s*(\\(|::)' '" + tree.string() + "' > /dev/null";
  std::system(rg.c_str());
  for (int run = 0; run < 5; ++run) {
    const auto t = Clock::now();
    if (std::system(rg.c_str()) != 0) {
      std::fprintf(stderr, "rg failed\n");
      return 1;
    }
    rg_ms.push_back(ms_since(t));
  }
  std::printf("fallback_find_references, 3000 files: %.1f ms median (%zu references), peak growth %.1f MiB; "
              "rg on the same tree %.1f ms median\n",
              median(scan_ms), refs, std::max(mem.hwm_growth_mb, mem.sampled_growth_mb), median(rg_ms));

  // 2. search_company over 10,000 rows of 40 repositories in a shuffled order.
  json items = json::array();
  for (int i = 0; i < 10000; ++i)
    items.push_back({{"__typename", "FileMatch"},
                     {"repository", {{"name", "repo" + std::to_string((i * 7919) % 40)}}},
                     {"file", {{"path", "src/f" + std::to_string(i) + ".rs"}}},
                     {"lineMatches", json::array({{{"lineNumber", i % 100}, {"preview", "target_symbol(x)"}}})}});
  const json answer = {{"data", {{"search", {{"results", {{"resultCount", 10000}, {"limitHit", false}, {"results", items}}}}}}}};
  const std::string answer_text = answer.dump();
  // A loopback endpoint of our own: a scripted one in an interpreter would put its own swings
  // of tens of milliseconds into every call.
  qyx::bench::JsonEndpoint fake("POST", "/.api/graphql", answer_text);
  if (fake.port() == 0) {
    std::fprintf(stderr, "fake endpoint did not start\n");
    return 1;
  }
  ::setenv("QYX_HOME", (scratch / "home").c_str(), 1);
  ::setenv("SRC_ENDPOINT", fake.base().c_str(), 1);
  ::setenv("SRC_ACCESS_TOKEN", "t", 1);
  const json args = {{"query", "target_symbol"}, {"max_results", 50}};
  if (auto warm = qyx::search::search_company(args); !warm || (*warm)["results"].size() != 50) {
    std::fprintf(stderr, "search_company: %s\n", warm ? warm->dump().substr(0, 200).c_str() : warm.error().c_str());
    return 1;
  }
  std::vector<double> call_ms;
  for (int run = 0; run < 10; ++run) {
    const auto t = Clock::now();
    auto r = qyx::search::search_company(args);
    call_ms.push_back(ms_since(t));
    if (!r) return 1;
  }
  // The transport alone, and beside it what parsing the whole answer into a document costs (the
  // call reads only the rows it keeps).
  std::vector<double> send_ms, parse_ms;
  for (int run = 0; run < 10; ++run) {
    const auto t = Clock::now();
    auto resp = qyx::net::HttpClient().post(fake.base() + "/.api/graphql", "{}");
    send_ms.push_back(ms_since(t));
    if (!resp || resp->body.size() != answer_text.size()) return 1;
    const auto p = Clock::now();
    if (!qyx::core::parse_json(resp->body)) return 1;
    parse_ms.push_back(ms_since(p));
  }
  const double m = median(call_ms);
  std::printf("search_company, 10000 rows (%.1f MiB answer): %.1f ms per call median, %.1f ms worst (bound 50 ms) %s; "
              "of it the transport %.1f ms; the whole answer parsed into a document alone %.1f ms\n",
              answer_text.size() / 1048576.0, m, *std::max_element(call_ms.begin(), call_ms.end()),
              m < 50 ? "ok" : "OVER", median(send_ms), median(parse_ms));
  return 0;
}
