// The token log and the session counters: the cache-hit rule, the log line of each usage
// shape, whole lines under concurrent appends, and session_stats.json's load and save rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include "common/core/json_write.hpp"
#include "llm/session_stats.hpp"
#include "llm/usage_log.hpp"
#include "llm/wire_types.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::llm;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::TempDir;
using qyx::testing::write_text;

TEST(TokenLog, EntryOfEachUsageShape) {
  // An estimate for 40 prompt tokens and 2 output tokens. Its entry below counts the whole prompt
  // as missed, with a hit of 0 rather than null, and carries the estimated flag.
  const json est = estimated_usage(nullptr, 40, 2);
  struct {
    const char* name;
    std::optional<json> usage;
    json want;  // without ts and chat
  } cases[] = {
      {"hit member 0 wins over cached_tokens",
       json{{"prompt_tokens", 100}, {"prompt_cache_hit_tokens", 0}, {"prompt_tokens_details", {{"cached_tokens", 50}}},
            {"completion_tokens", 5}},
       {{"prompt", 100}, {"hit", 0}, {"miss", 100}, {"cache_supported", true}, {"out", 5}, {"estimated", false}}},
      {"cached_tokens alone", json{{"prompt_tokens", 100}, {"prompt_tokens_details", {{"cached_tokens", 30}}}},
       {{"prompt", 100}, {"hit", 30}, {"miss", 70}, {"cache_supported", true}, {"out", nullptr}, {"estimated", false}}},
      {"no cache figures", json{{"prompt_tokens", 100}, {"completion_tokens", "7"}},
       {{"prompt", 100}, {"hit", nullptr}, {"miss", 100}, {"cache_supported", false}, {"out", "7"}, {"estimated", false}}},
      {"miss member and a null hit", json{{"prompt_cache_hit_tokens", nullptr}, {"prompt_cache_miss_tokens", 9}},
       {{"prompt", nullptr}, {"hit", nullptr}, {"miss", 9}, {"cache_supported", true}, {"out", nullptr}, {"estimated", false}}},
      {"estimated", est,
       {{"prompt", 40}, {"hit", 0}, {"miss", 40}, {"cache_supported", true}, {"out", 2}, {"estimated", true}}},
      {"absent", std::nullopt,
       {{"prompt", nullptr}, {"hit", nullptr}, {"miss", nullptr}, {"cache_supported", false}, {"out", nullptr}, {"estimated", false}}},
      {"not an object", json::array({1}),
       {{"prompt", nullptr}, {"hit", nullptr}, {"miss", nullptr}, {"cache_supported", false}, {"out", nullptr}, {"estimated", false}}},
  };
  for (auto& c : cases) {
    // The entry is built and returned without touching the log file, so every shape can be checked
    // without a data folder.
    json e = token_log_entry("c1", c.usage);
    EXPECT_EQ(e["chat"], "c1");
    EXPECT_TRUE(e["ts"].is_string());
    // The time differs on every run, so it is taken out first. What is left is compared as a whole
    // object, and a missing or extra member fails the case.
    e.erase("ts");
    e.erase("chat");
    EXPECT_EQ(e, c.want) << c.name;
  }
  // A figure of 3 passed in decides the result over the 9 in cached_tokens. Without one, a
  // negative cached_tokens gives no figure at all, not 0.
  EXPECT_EQ(usage_cached_tokens(3, json{{"prompt_tokens_details", {{"cached_tokens", 9}}}}), 3u);
  EXPECT_EQ(usage_cached_tokens(std::nullopt, json{{"prompt_tokens_details", {{"cached_tokens", -1}}}}), std::nullopt);
}

TEST(TokenLog, AppendsWholeSortedLinesFromManyThreads) {
  qyx::testing::TempHome t;
  // Written before the threads start, so it must be the first line of the file, which the loop
  // below checks byte for byte.
  account_llm_usage("", json{{"prompt_tokens", 1}});
  {
    // The threads join when this block closes, so every append has been made before the file is
    // read.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([i] {
        // The 300 extra characters make long lines, so two appends that ran into each other would
        // show up as a line that does not parse.
        for (int k = 0; k < 50; ++k) account_llm_usage("chat-" + std::to_string(i) + std::string(300, 'x'), std::nullopt);
      });
  }
  std::istringstream in(read_text(t / "h/data/tokens.jsonl"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // With exceptions turned off, a broken line comes back as a discarded value, and the assertion
    // can print it.
    auto v = json::parse(line, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << line;
    if (n++ == 0) {
      EXPECT_EQ(v["chat"], "");  // a turn without a chat
      // The members stand in alphabetical order. The comparison stops where the value of ts
      // begins, since the time is not known beforehand.
      EXPECT_TRUE(line.starts_with("{\"cache_supported\":false,\"chat\":\"\",\"estimated\":false,\"hit\":null,"
                                   "\"miss\":1,\"out\":null,\"prompt\":1,\"ts\":\"")) << line;
    }
  }
  // One line from the first call and 8 × 50 from the threads; a lost or split line changes the
  // count.
  EXPECT_EQ(n, 401);
}

namespace {
// The members depend on their order: each path is built from the one above it, and stats, declared
// last, is destroyed first, while the folder its callback names still exists.
struct StatsFixture : ::testing::Test {
  TempDir t;
  std::filesystem::path dir = t / "data";
  std::filesystem::path file = dir / "session_stats.json";
  SessionStats stats{[this] { return dir; }};
};
// The fourteen counters without the cost. The digit of turns stands at offset 9, which is where
// the tests below replace one character to set it.
const char* kZeros =
    "{\"turns\":0,\"steps\":0,\"llm_ms\":0,\"tool_ms\":0,\"ttft_ms\":0,\"ttft_n\":0,\"hit\":0,\"miss\":0,"
    "\"completion\":0,\"ctx_used\":0,\"ctx_limit\":0,\"ctx_system\":0,\"ctx_tools\":0,\"ctx_messages\":0}";
}  // namespace

TEST_F(StatsFixture, MissingFileStartsAtZeroAndOnlyThreeOperationsWrite) {
  stats.add_llm_ms(5);
  stats.add_tool_ms(6);
  stats.add_steps(2);
  stats.add_ttft(40);
  stats.add_ttft(60);
  // Flushing first means the missing file shows that nothing was queued, not that a write is still
  // on its way.
  stats.flush();
  EXPECT_FALSE(std::filesystem::exists(file));  // time and step additions stay in memory
  // This save carries the earlier additions too: the file then holds 2 steps, and 40 + 60 = 100 ms
  // of ttft over 2 samples.
  stats.add_tokens(1, 2, 3);
  stats.flush();
  EXPECT_EQ(read_text(file),
            "{\"turns\":0,\"steps\":2,\"llm_ms\":5,\"tool_ms\":6,\"ttft_ms\":100,\"ttft_n\":2,\"hit\":1,\"miss\":2,"
            "\"completion\":3,\"ctx_used\":0,\"ctx_limit\":0,\"ctx_system\":0,\"ctx_tools\":0,\"ctx_messages\":0,"
            "\"cost_nano_usd\":0}");
  stats.count_turn();
  stats.set_context(10, 20, 3, 4, 5);
  stats.set_context(11, 21, 1, 2, 8);  // replaced, not added
  Totals want{.turns = 1, .steps = 2, .llm_ms = 5, .tool_ms = 6, .ttft_ms = 100, .ttft_n = 2, .hit = 1, .miss = 2,
              .completion = 3, .ctx_used = 11, .ctx_limit = 21, .ctx_system = 1, .ctx_tools = 2, .ctx_messages = 8};
  EXPECT_EQ(stats.snapshot(), want);
  stats.flush();
  EXPECT_EQ(parse_totals(read_text(file)), want);
  // The temporary file must not stay behind once the save is done.
  EXPECT_FALSE(std::filesystem::exists(dir / "session_stats.json.tmp"));
}

// A save never waits for the disk: while the file's writer is held, every save returns at once,
// and the writer puts the newest counters on disk after its own.
TEST(SessionStatsFile, ASaveNeverWaitsForTheWriteAndTheNewestCountersLand) {
  TempDir t;
  const std::filesystem::path dir = t / "data";
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};
  std::latch release(1);
  // The callback is also used when the counters are loaded, so it blocks only once hold is set.
  // The exchange clears the flag, which lets later lookups pass. It refers to the atomics and the
  // latch, so they are declared before stats and outlive it.
  SessionStats stats([&] {
    if (hold.exchange(false)) {  // the first write's folder lookup waits here
      held = 1;
      release.wait();
    }
    return dir;
  });
  (void)stats.snapshot();  // loaded before the writes
  hold = true;
  // If the write ran on this thread, the call would wait for a latch that only this thread
  // releases further down, and the test would hang.
  stats.count_turn();  // returns with its write held
  while (held.load() == 0) std::this_thread::yield();
  // Both changes arrive while the first write is held. The snapshot shows them from memory
  // although no file exists yet.
  stats.count_turn();
  stats.set_context(7, 8, 1, 2, 3);
  EXPECT_EQ(stats.snapshot().turns, 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / "session_stats.json"));
  release.count_down();
  // This must come after the release, because the held write cannot finish before it.
  stats.flush();
  const Totals on_disk = parse_totals(read_text(dir / "session_stats.json"));
  EXPECT_EQ(on_disk.turns, 2u);
  EXPECT_EQ(on_disk.ctx_used, 7u);
}

TEST_F(StatsFixture, LoadRules) {
  struct {
    const char* name;
    std::string text;
    // Zero stands for a file that is refused as a whole: the text lacking ctx_messages has 7
    // turns, yet every counter must come out as 0.
    std::uint64_t want_turns;
  } cases[] = {
      {"whole", std::string(kZeros).replace(9, 1, "7"), 7},
      {"lacks ctx_messages", "{\"turns\":7,\"steps\":1,\"llm_ms\":0,\"tool_ms\":0,\"ttft_ms\":0,\"ttft_n\":0,\"hit\":0,"
                             "\"miss\":0,\"completion\":0,\"ctx_used\":0,\"ctx_limit\":0,\"ctx_system\":0,\"ctx_tools\":0}",
       0},
      {"negative counter", std::string(kZeros).replace(9, 1, "-7"), 0},
      {"with its cost", std::string(kZeros).replace(9, 1, "7").replace(std::string(kZeros).size() - 1, 1,
                                                                       ",\"cost_nano_usd\":1500}"),
       7},
      {"not JSON", "{turns", 0},
  };
  for (auto& c : cases) {
    write_text(file, c.text);
    // A new object for each case, since one that has already loaded would keep its counters.
    SessionStats s([this] { return dir; });
    Totals got = s.snapshot();
    EXPECT_EQ(got.turns, c.want_turns) << c.name;
    if (c.want_turns == 0) EXPECT_EQ(got, Totals{}) << c.name;
  }
}

// The turns' stored cost joined the file later: a file without it keeps its fourteen counters
// and starts the cost at 0; the cost is summed as each turn was priced and reported in dollars.
TEST_F(StatsFixture, StoredCostOfTheTurns) {
  // The fixture's stats already exists here, but it reads the file only on first use, so the text
  // written now is what it loads.
  write_text(file, std::string(kZeros).replace(9, 1, "7"));
  Totals old = stats.snapshot();
  EXPECT_EQ(old.turns, 7u);
  EXPECT_EQ(old.cost_nano_usd, 0u);
  stats.add_cost(0.7);
  stats.add_cost(0.0091);
  // None of these may change the sum. Converting a negative, NaN or infinite double to an unsigned
  // integer is undefined in C++, so they have to be dropped before that.
  for (double nothing : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) stats.add_cost(nothing);
  stats.flush();
  const Totals on_disk = parse_totals(read_text(file));
  EXPECT_EQ(on_disk.turns, 7u);
  // 0.7 dollars is 700,000,000 nano-dollars and 0.0091 is 9,100,000, together 709,100,000; the
  // report divides by 10^9 again.
  EXPECT_EQ(on_disk.cost_nano_usd, 709100000u);
  EXPECT_DOUBLE_EQ(session_stats_report(on_disk)["cost_usd"].get<double>(), 0.7091);
  // A cost that is not a count is dropped alone.
  write_text(file, std::string(kZeros).replace(9, 1, "3").replace(std::string(kZeros).size() - 1, 1, ",\"cost_nano_usd\":\"x\"}"));
  SessionStats again([this] { return dir; });
  // The turns survive a bad cost, whereas a bad value in one of the fourteen counters, such as a
  // negative one, resets them all.
  EXPECT_EQ(again.snapshot().turns, 3u);
  EXPECT_EQ(again.snapshot().cost_nano_usd, 0u);
}

TEST_F(StatsFixture, AdditionsWrap) {
  Totals t;
  t.hit = std::numeric_limits<std::uint64_t>::max();
  t.llm_ms = std::numeric_limits<std::uint64_t>::max() - 1;
  write_text(file, totals_json(t));
  stats.add_tokens(2, 0, 0);
  stats.add_llm_ms(3);
  // Unsigned 64-bit sums start again at 0 after the maximum: max + 2 gives 1, and so does (max -
  // 1) + 3 below.
  EXPECT_EQ(stats.snapshot().hit, 1u);
  EXPECT_EQ(stats.snapshot().llm_ms, 1u);
}

TEST_F(StatsFixture, ReportFromACopy) {
  // With no ttft samples the mean is null, not 0, and with no completion tokens the rate is 0.0.
  EXPECT_EQ(core::json_compact(session_stats_report(stats.snapshot())),
            "{\"context\":{\"limit\":0,\"messages\":0,\"system\":0,\"tools\":0,\"used\":0},\"cost_usd\":0.0,\"llm_ms\":0,"
            "\"steps\":0,\"tokens\":{\"completion\":0,\"hit\":0,\"miss\":0,\"prompt\":0,\"total\":0},"
            "\"tool_ms\":0,\"tps\":0.0,\"ttft_ms\":null,\"turns\":0}");
  // Prompt is the sum of hit and miss, 100 + 50 = 150, and total adds the 20 completion tokens.
  stats.add_tokens(100, 50, 20);
  stats.add_ttft(800);
  stats.add_ttft(1700);  // mean 1,250 ms → 1.3 s (half away from zero)
  auto r = session_stats_report(stats.snapshot());
  EXPECT_EQ(r["tokens"], json::parse(R"({"completion":20,"hit":100,"miss":50,"prompt":150,"total":170})"));
  // The member is named ttft_ms, but the report gives it in seconds.
  EXPECT_EQ(r["ttft_ms"], 1.3);
  // A mean under 50 ms keeps its milliseconds rather than showing 0.0.
  EXPECT_EQ(session_stats_report(Totals{.ttft_ms = 25, .ttft_n = 2})["ttft_ms"], 0.013);
  // Samples that sum to 0 still have a mean, so this is 0.0 and not the null of an empty count.
  EXPECT_EQ(session_stats_report(Totals{.ttft_ms = 0, .ttft_n = 2})["ttft_ms"], 0.0);
  EXPECT_EQ(r["tps"], 20000.0);  // 20 tokens over the 0.001 s floor
  stats.add_llm_ms(3000);
  // 20 tokens in 3 s are 6.67 a second, rounded to one decimal.
  EXPECT_EQ(session_stats_report(stats.snapshot())["tps"], 6.7);
  Totals five{.llm_ms = 0, .completion = 5};
  // The floor applies to a time of 0 as well: 5 tokens over 0.001 s, with no division by zero.
  EXPECT_EQ(session_stats_report(five)["tps"], 5000.0);
}
