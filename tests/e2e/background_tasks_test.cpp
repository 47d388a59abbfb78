// The real qyx-server binary: the tasks its start-up leaves running in the background (update
// confirmation, the one-time price refresh, the embedding warm-up).
#include <gtest/gtest.h>

#include <thread>

#include "common/core/json_read.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/build_paths.hpp"

using namespace qyx::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPage =
    "<table><tr><td>1M INPUT TOKENS (CACHE HIT) OFF-PEAK</td><td>$0.028</td><td>$0.07</td><td>$0.056</td><td>$0.14</td></tr>"
    "<tr><td>1M INPUT TOKENS (CACHE MISS) OFF-PEAK</td><td>$0.28</td><td>$0.55</td><td>$0.56</td><td>$1.10</td></tr>"
    "<tr><td>1M OUTPUT TOKENS OFF-PEAK</td><td>$0.42</td><td>$1.10</td><td>$0.84</td><td>$2.19</td></tr></table>";

struct BackgroundTest : ::testing::Test {
  TempDir t;
  int port = free_port();
  std::map<std::string, std::string> env = isolated_env(t.path(), port);
  fs::path app = t / "app";
  fs::path bin = app / "qyx-server";
  fs::path state_file = t / "h/update-state.json";
  fs::path pricing = t / "h/data/pricing.json";
  // The page answers late (later than a start on a loaded machine takes), so a refresh that held
  // up the start would be seen.
  FakeLlm page{json{{"routes", {{{"path", "/pricing"}, {"body", kPage}, {"content_type", "text/html"}, {"delay", 10}}}}}};
  std::unique_ptr<ServerProcess> server;

  void SetUp() override {
    ASSERT_TRUE(page.ok()) << page.error();
    fs::create_directories(app);
    fs::copy_file(qyx::testing::server_bin(), bin);
    fs::permissions(bin, fs::perms::owner_all);
    write_text(app / "qyx-server.old", "previous server");
    write_text(app / "qyx-client.old", "previous client");
    env["QYX_PRICE_PAGE_URL"] = page.base_url() + "/pricing";
    env["QYX_PRICE_PAGE_HOST"] = "prices.test";
  }
  void start() {
    server = ServerProcess::start(env, {}, bin);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
  }
  json state() const { return *qyx::core::parse_json(read_text(state_file)); }
};

}  // namespace

TEST_F(BackgroundTest, PendingUpdateIsConfirmedAfterFiveSeconds) {
  // The boot check counts this start as attempt 1; the confirmation then finds that state.
  write_text(state_file, R"({"pending_version":"0.3.61","boot_attempts":0,"channel":"beta"})");
  // The delay counts from the process's start, which comes after this moment.
  const auto spawned = std::chrono::steady_clock::now();
  start();
  EXPECT_EQ(state()["boot_attempts"], 1);
  EXPECT_EQ(state()["pending_version"], "0.3.61");
  EXPECT_FALSE(fs::exists(pricing)) << "the start waited for the price page";

  // The state is confirmed first, the old binaries removed just after it.
  // The ceilings of the waits hold on a loaded machine; each wait ends when its state holds.
  while (state()["pending_version"] != "" && std::chrono::steady_clock::now() - spawned < 60s)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - spawned, 5s);  // not before the initial delay
  while ((fs::exists(app / "qyx-server.old") || fs::exists(app / "qyx-client.old")) &&
         std::chrono::steady_clock::now() - spawned < 60s)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(state(), (json{{"pending_version", ""}, {"boot_attempts", 0}, {"confirmed_version", "0.3.60"}, {"channel", "beta"}}));
  EXPECT_FALSE(fs::exists(app / "qyx-server.old"));
  EXPECT_FALSE(fs::exists(app / "qyx-client.old"));
  EXPECT_TRUE(fs::exists(bin));

  // No stored prices: the page is read once and its prices are stored.
  while (!fs::exists(pricing) && std::chrono::steady_clock::now() - spawned < 90s) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(page.hits("GET", "/pricing"), 1);
  auto prices = qyx::core::parse_json(read_text(pricing));
  ASSERT_TRUE(prices) << read_text(pricing);
  EXPECT_EQ((*prices)["source"], "prices.test");
  EXPECT_EQ((*prices)["pro"]["out_peak"], 2.19);

  const std::string log = read_text(t / "h/data/logs/server.log");
  EXPECT_NE(log.find("[WARN] embedding warmup failed: "), std::string::npos) << log;
}

TEST_F(BackgroundTest, NothingPendingLeavesFilesAlone) {
  const std::string stored_state = R"({"confirmed_version":"0.3.59","channel":"beta"})";
  write_text(state_file, stored_state);
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(state_file, past);
  const std::string stored_prices = R"({"flash":[1,2,3,4,5,6],"pro":[1,2,3,4,5,6],"updated_at":"2025-01-01T00:00:00+00:00","source":"s"})";
  write_text(pricing, stored_prices);

  start();
  std::this_thread::sleep_for(7s);  // past the initial delay of the update task
  EXPECT_EQ(read_text(state_file), stored_state);
  EXPECT_EQ(fs::last_write_time(state_file), past);
  EXPECT_TRUE(fs::exists(app / "qyx-server.old"));
  EXPECT_TRUE(fs::exists(app / "qyx-client.old"));
  // Stored prices with a fetch time: the page is never asked.
  EXPECT_EQ(page.hits("GET", "/pricing"), 0);
  EXPECT_EQ(read_text(pricing), stored_prices);
}
