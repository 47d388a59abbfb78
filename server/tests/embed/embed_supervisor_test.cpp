#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <latch>
#include <thread>

#include "common/core/fs.hpp"
#include "common/core/time.hpp"
#include "embed/embed_client.hpp"
#include "embed/embed_worker.hpp"
#include "embed/model_cache.hpp"
#include "embed/model_gate.hpp"
#include "embed/model_hub.hpp"
#include "embed/model_runtime.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/model_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::embed {
namespace {

using nlohmann::json;
using testing::ModelHub;
using testing::ScopedEnvs;
using testing::TempDir;
using Vectors = std::vector<std::vector<float>>;

fs::path scripted_worker() { return fs::path(testing::source_dir()) / "tests/fixtures/scripted_embed_worker.py"; }

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The real server as the worker, the fixture model behind the scripted hub, and a clean slate
// before and after: no worker process is left by a test.
struct Supervision : ::testing::Test {
  Supervision() : hub(testing::embed_fixture_dir("plain")) {
    env.set(kEmbedCacheEnv, (tmp.path() / "cache").string());
    env.set(kEmbedHubEnv, hub.base_url());
    env.set("QYX_HOME", (tmp.path() / "home").string());
    env.set("QYX_DIAG_LOG", (tmp.path() / "diag.log").string());
    env.set("QYX_DATA_DIR", (tmp.path() / "data").string());
    env.unset("QYX_EMBED_WORKER");
    env.unset("QYX_EMBED_CHILD");
    env.unset("QYX_EMBED_TOKEN");
    clear();
    embed_worker_state().program = testing::server_bin();
  }
  ~Supervision() override {
    clear();
    embed_worker_state().program.clear();
    embed_worker_state().heartbeat_period_ms = 5000;
  }
  static void clear() {
    // An attempt still under way reports to the gate first; then every test starts untried.
    EXPECT_TRUE(testing::poll_until([] { return model_gate().snapshot().state != ModelState::Loading; },
                                    std::chrono::seconds(120)));
    model_gate().reset();
    auto& st = embed_worker_state();
    {
      std::lock_guard lk(st.info_mu);
      st.info.reset();
    }
    std::unique_ptr<proc::Child> old;
    std::lock_guard lk(st.process_mu);
    old = std::move(st.process);
  }
  std::string log() const { return core::read_file(tmp.path() / "diag.log").value_or(""); }
  static pid_t worker_pid() {
    auto& st = embed_worker_state();
    std::lock_guard lk(st.process_mu);
    return st.process ? st.process->pid() : -1;
  }
  static std::string environ_of(pid_t pid) {
    auto text = core::read_file("/proc/" + std::to_string(pid) + "/environ").value_or("");
    for (char& c : text)
      if (c == '\0') c = '\n';
    return "\n" + text;
  }
  TempDir tmp;
  ScopedEnvs env;
  ModelHub hub;
};

TEST(EmbedWorkerSwitch, OffOnlyForZeroOrFalseInAnyCase) {
  ScopedEnvs env;
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {{"0", false}, {"false", false}, {"FALSE", false}, {"FaLsE", false}, {"no", true},
               {" false", true}, {"", true}, {"1", true}, {nullptr, true}};
  for (const auto& c : cases) {
    if (c.value)
      env.set("QYX_EMBED_WORKER", c.value);
    else
      env.unset("QYX_EMBED_WORKER");
    EXPECT_EQ(embed_worker_enabled(), c.on) << (c.value ? c.value : "unset");
  }
}

TEST(EmbedWorkerToken, TheServersOwnOrAFreshOne) {
  ScopedEnvs env;
  env.set("QYX_EMBED_TOKEN", "given");
  EXPECT_EQ(embed_token(), "given");
  env.set("QYX_EMBED_TOKEN", "");
  auto a = embed_token(), b = embed_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_NE(free_loopback_port(), 0);
}

TEST(EmbedWatchdog, FortySixSecondsCheckedEveryFifteenUnlessSet) {
  ScopedEnvs env;
  struct Case {
    const char* value;  // nullptr: unset
    long long period, limit;
  } cases[] = {{nullptr, 15, 46}, {"abc", 15, 46}, {"0", 1, 1}, {"10", 3, 10}, {"2", 1, 2}, {"1", 1, 1}};
  for (const auto& c : cases) {
    if (c.value)
      env.set("QYX_EMBED_WATCHDOG_SECS", c.value);
    else
      env.unset("QYX_EMBED_WATCHDOG_SECS");
    const WatchdogTiming t = embed_watchdog_timing();
    EXPECT_EQ(t.period.count(), c.period) << (c.value ? c.value : "unset");
    EXPECT_EQ(t.limit, static_cast<std::uint64_t>(c.limit)) << (c.value ? c.value : "unset");
  }
}

TEST_F(Supervision, InProcessModesStartNoChild) {
  struct Case {
    const char* var;
    const char* value;
  } cases[] = {{"QYX_EMBED_WORKER", "0"}, {"QYX_EMBED_WORKER", "FALSE"}, {"QYX_EMBED_CHILD", "1"}};
  for (const auto& c : cases) {
    ScopedEnvs one;
    one.set(c.var, c.value);
    auto r = embed_via_worker({"hello", "world"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 2u);
    EXPECT_EQ(worker_pid(), -1) << c.var << "=" << c.value;
    // Inside the worker the model's own document; with the worker off the same with the
    // server's view of the model beside it.
    json status = embed_worker_status();
    if (std::string_view(c.var) == "QYX_EMBED_CHILD") {
      EXPECT_FALSE(status.contains("availability"));
    } else {
      EXPECT_EQ(status["availability"]["state"], "ready") << c.var;
      status.erase("availability");
    }
    EXPECT_EQ(status, embedding_model_info()) << c.var;
  }
  auto empty = embed_via_worker({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(worker_pid(), -1);
}

TEST_F(Supervision, StartsOneWorkerOnDemandAndReplacesAKilledOne) {
  env.set("QYX_EMBED_CHILD", "true");  // only "1" marks the worker itself
  auto dead = embed_worker_status();
  EXPECT_EQ(dead["worker"], (json{{"enabled", true}, {"ready", false}, {"state", "dead"},
                                  {"engine", std::string(kEmbedChildEngineLabel)}}));
  EXPECT_EQ(dead["message"], "Embedding worker");
  EXPECT_EQ(dead["expected_bytes"], 470000000);

  auto call = [] { return embed_via_worker({"a", "b", "c"}); };
  auto f1 = std::async(std::launch::async, call), f2 = std::async(std::launch::async, call);
  auto r1 = f1.get(), r2 = f2.get();
  ASSERT_TRUE(r1) << r1.error();
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(r1->size(), 3u);
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(count_of(log(), "embed worker started pid="), 1u) << log();
  EXPECT_EQ(count_of(log(), "[INFO] embed worker ok: 3 texts "), 2u) << log();

  const pid_t pid = worker_pid();
  auto info = embed_worker_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(static_cast<pid_t>(info->pid), pid);
  EXPECT_NE(log().find("embed worker started pid=" + std::to_string(pid) + " port=" + std::to_string(info->port)),
            std::string::npos);
  const std::string environ = environ_of(pid);
  EXPECT_NE(environ.find("\nQYX_EMBED_CHILD=1\n"), std::string::npos);
  EXPECT_NE(environ.find("\nQYX_EMBED_TOKEN=" + info->token + "\n"), std::string::npos);
  EXPECT_EQ(info->token.size(), 32u);
  for (int fd : {0, 1, 2})
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null");
  auto ready = embed_worker_status();
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["worker"]["pid"], pid);
  EXPECT_EQ(ready["worker"]["port"], info->port);
  EXPECT_TRUE(ready["worker"].contains("uptime_secs"));

  ::kill(pid, SIGKILL);
  auto again = call();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *r1);
  EXPECT_NE(worker_pid(), pid);
  EXPECT_EQ(log().find("[WARN]"), std::string::npos) << log();

  // Dropping the process slot kills and reaps the worker.
  const pid_t last = worker_pid();
  clear();
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(last)));
  EXPECT_EQ(embed_worker_status()["state"], "dead");
}

TEST_F(Supervision, TheServersTokenGoesToEveryWorkerAndRestartReplacesIt) {
  env.set("QYX_EMBED_TOKEN", "server-token");
  auto first = start_embed_worker();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->token, "server-token");
  EXPECT_NE(environ_of(first->pid).find("\nQYX_EMBED_TOKEN=server-token\n"), std::string::npos);
  ASSERT_TRUE(restart_embed_worker());
  auto second = embed_worker_info();
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid, first->pid);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first->pid)));
  embed_worker_state().program = "/bin/true";  // the next one never answers
  EXPECT_FALSE(restart_embed_worker());
  EXPECT_EQ(worker_pid(), -1);
  EXPECT_FALSE(embed_worker_info());
}

TEST_F(Supervision, AChildThatExitsAtOnceFailsTheStartWithoutTheFullWait) {
  env.set("SCRIPTED_WORKER_MODE", "exit");
  embed_worker_state().program = scripted_worker();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {  // the start lock is free again after a failure
    model_gate().reset();
    auto r = embed_via_worker({"x"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("embed worker не ответил на 127.0.0.1:")) << r.error();
    EXPECT_EQ(worker_pid(), -1);
    EXPECT_FALSE(embed_worker_info());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(40));
}

TEST_F(Supervision, ScriptedWorkerFailures) {
  embed_worker_state().program = scripted_worker();
  std::string cyrillic;
  for (int i = 0; i < 400; ++i) cyrillic += "ж";
  struct Case {
    std::string mode, status, body;
    std::string error;  // the call's whole error, or its start when ends with '…'
    std::size_t starts;  // workers started
    bool warn;
  } cases[] = {
      {"fail500", "", cyrillic,
       "embed worker HTTP 500 Internal Server Error: " + cyrillic.substr(0, 300 * 2), 2, true},
      {"short", "", "", "embed worker: 2 vectors for 3 texts", 1, false},
      {"nonjson", "", "", "embed worker json: …", 1, false},
      {"status", "422", "no texts", "embed worker HTTP 422 Unprocessable Entity: no texts", 1, false},
      {"status", "413", "", "embed worker HTTP 413 Payload Too Large: ", 1, false},
      {"status", "599", "x", "embed worker HTTP 599 <unknown status code>: x", 2, true},
  };
  for (const auto& c : cases) {
    clear();
    core::write_atomic(tmp.path() / "diag.log", "");
    env.set("SCRIPTED_WORKER_MODE", c.mode);
    env.set("SCRIPTED_WORKER_STATUS", c.status);
    env.set("SCRIPTED_WORKER_BODY", c.body);
    auto r = embed_via_worker({"t1", "t2", "t3"});
    ASSERT_FALSE(r) << c.mode;
    if (c.error.ends_with("…"))
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - std::string("…").size()))) << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.mode;
    const std::string text = log();
    EXPECT_EQ(count_of(text, "embed worker started pid="), c.starts) << c.mode << text;
    EXPECT_EQ(count_of(text, "[WARN]"), c.warn ? 1u : 0u) << c.mode << text;
    if (c.mode == "fail500")
      EXPECT_NE(text.find("[WARN] embed worker restart after HTTP 500 Internal Server Error: " +
                          cyrillic.substr(0, 200 * 2) + "\n"),
                std::string::npos)
          << text;
  }
}

TEST_F(Supervision, LargeBatchesGoInRequestsWithinTheWorkersLimits) {
  embed_worker_state().program = scripted_worker();
  env.set("SCRIPTED_WORKER_MODE", "echo");
  env.set("SCRIPTED_WORKER_LOG", (tmp.path() / "requests.txt").string());
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back("t" + std::to_string(i));
  auto r = embed_via_worker(texts);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ((*r)[i], std::vector<float>{static_cast<float>(i)}) << i;
  EXPECT_EQ(core::read_file(tmp.path() / "requests.txt").value_or(""), "2048\n2048\n904\n");

  // About 3 MB of text: every request stays under the 2 MiB body limit, so nothing restarts.
  std::vector<std::string> big(3000, std::string(1000, 'q'));
  auto b = embed_via_worker(big);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->size(), 3000u);
  EXPECT_EQ(count_of(log(), "[WARN]"), 0u) << log();
  EXPECT_EQ(count_of(log(), "embed worker started pid="), 1u);
}

bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 3000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(p);
}

// Many calls failing on one worker at once replace it once: a caller whose worker was already
// replaced by another caller tries the new one instead of replacing it again (which would end a
// worker other calls were just being sent to).
TEST_F(Supervision, CallsFailingTogetherReplaceTheWorkerOnce) {
  embed_worker_state().program = scripted_worker();
  env.set("SCRIPTED_WORKER_MODE", "fail500");
  env.set("SCRIPTED_WORKER_BODY", "engine init failed");
  // The first worker listens only once every call waits for it, so all of them fail on it.
  env.set("SCRIPTED_WORKER_GATE", (tmp.path() / "gate").string());
  constexpr int kCalls = 16;
  std::latch at_call(kCalls);
  std::vector<std::future<std::expected<Vectors, std::string>>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(std::async(std::launch::async, [&at_call] {
      at_call.count_down();
      return embed_via_worker({"t"});
    }));
  at_call.wait();
  for (int i = 0; i < 3000 && worker_pid() == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(worker_pid(), -1);
  core::write_atomic(tmp.path() / "gate", "");
  // One call made the attempt; the others shared its outcome through the gate.
  std::size_t worker_answers = 0;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_FALSE(r);
    if (r.error() == "embed worker HTTP 500 Internal Server Error: engine init failed")
      ++worker_answers;
    else
      EXPECT_TRUE(r.error().starts_with("model not available: embed worker HTTP 500 Internal Server Error: engine "
                                        "init failed, next try at "))
          << r.error();
  }
  EXPECT_EQ(worker_answers, 1u);
  // The first worker and its one replacement; a call that reached the lock only after the
  // replacement was up may replace it once more.
  EXPECT_EQ(count_of(log(), "embed worker started pid="), 2u) << log();
}

TEST_F(Supervision, AWorkerKilledDuringACallIsReplacedOnce) {
  embed_worker_state().program = scripted_worker();
  env.set("SCRIPTED_WORKER_MODE", "stall");
  env.set("SCRIPTED_WORKER_MARK", (tmp.path() / "stalled").string());
  auto f = std::async(std::launch::async, [] { return embed_via_worker({"t7", "t8"}); });
  ASSERT_TRUE(wait_for_file(tmp.path() / "stalled"));
  const pid_t first = worker_pid();
  ::kill(first, SIGKILL);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Vectors{{7.0f}, {8.0f}}));
  EXPECT_NE(worker_pid(), first);
  const std::string text = log();
  EXPECT_EQ(count_of(text, "[WARN] embed worker restart after error: "), 1u) << text;
  EXPECT_EQ(count_of(text, "[WARN]"), 1u) << text;
}

TEST_F(Supervision, StatusDuringTheHealthWaitIsNotStarted) {
  embed_worker_state().program = scripted_worker();
  env.set("SCRIPTED_WORKER_GATE", (tmp.path() / "gate").string());
  auto f = std::async(std::launch::async, [] { return start_embed_worker(); });
  for (int i = 0; i < 3000 && worker_pid() == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(worker_pid(), -1);
  auto during = embed_worker_status();
  EXPECT_EQ(during["worker"], (json{{"enabled", true}, {"ready", false}, {"state", "not_started"},
                                    {"engine", std::string(kEmbedChildEngineLabel)}}));
  EXPECT_EQ(during["ready"], false);
  EXPECT_EQ(during["bytes"], dir_size_bytes(model_cache_dir()));
  core::write_atomic(tmp.path() / "gate", "");
  auto r = f.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(embed_worker_status()["state"], "ready");
}

// The row "with heartbeats every 5 s the worker is alive after 70 s", at a tenth of the time:
// the worker's limit is 10 s (checked every 3 s) instead of 46 s, the heartbeats come every
// 0.5 s instead of 5 s. A second worker that gets no heartbeats, with a limit of 15 s, is the
// clock: when it has ended, the supervised one has gone longer than its own limit and check.
TEST_F(Supervision, HeartbeatsKeepTheWorkerPastTheWatchdogsLimit) {
  env.set("QYX_EMBED_WATCHDOG_SECS", "10");
  embed_worker_state().heartbeat_period_ms = 500;
  auto info = start_embed_worker();
  ASSERT_TRUE(info) << info.error();
  ASSERT_NE(environ_of(info->pid).find("\nQYX_EMBED_WATCHDOG_SECS=10\n"), std::string::npos);

  proc::SpawnOptions o;
  const std::uint16_t port = free_loopback_port();
  o.argv = {testing::server_bin(), "--embed-worker", "--port", std::to_string(port)};
  auto e = proc::current_environment();
  e["QYX_EMBED_TOKEN"] = "unbeaten";
  e["QYX_EMBED_WATCHDOG_SECS"] = "15";
  o.env = std::move(e);
  o.in = o.out = o.err = proc::Io::Null;
  auto unbeaten = proc::Child::spawn(o);
  ASSERT_TRUE(unbeaten) << unbeaten.error();
  const auto code = (*unbeaten)->wait_for(std::chrono::seconds(90));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(count_of(log(), "[WARN] embed worker: parent heartbeat lost, exiting"), 1u) << log();

  EXPECT_EQ(worker_pid(), static_cast<pid_t>(info->pid));
  auto status = embed_worker_status();
  EXPECT_EQ(status["state"], "ready");
  EXPECT_GE(status["worker"]["uptime_secs"].get<long long>(), 15);
  net::HttpClient client;
  EXPECT_TRUE(probe_embed_health(client, info->port));
}

// A hub that fails slowly, behind the real worker: the failed fetch is remembered, no recall
// waits for it nor asks the hub again, and the restart tries again at once.
TEST_F(Supervision, AFailedFetchIsRememberedAndNoRecallWaitsOnIt) {
  using namespace std::chrono_literals;
  const auto list_hits = [this] { return hub.hits(ModelHub::list_path()); };
  hub.set_mode("hold");
  auto first = embed_if_loaded({"q"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "model not loaded yet");
  ASSERT_TRUE(testing::poll_until([&] { return list_hits() == 1; }, 120s));
  // The hub holds the attempt: every recall meanwhile answers without it.
  std::vector<std::future<std::expected<Vectors, std::string>>> recalls;
  for (int i = 0; i < 16; ++i) recalls.push_back(std::async(std::launch::async, [] { return embed_if_loaded({"q"}); }));
  for (auto& f : recalls) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "model is loading");
  }
  EXPECT_EQ(embed_worker_status()["state"], "loading");
  hub.release();
  ASSERT_TRUE(testing::poll_until([] { return model_gate().snapshot().state == ModelState::Unavailable; }, 120s));

  const ModelAvailability a = model_gate().snapshot();
  EXPECT_EQ(a.reason, "model hub answered 503 for the model's files");
  EXPECT_GT(a.next_try - std::chrono::steady_clock::now(), 30s);
  const std::string text = "model not available: model hub answered 503 for the model's files, next try at " +
                           core::rfc3339_utc(a.next_try_wall);
  const json status = embed_worker_status();
  EXPECT_EQ(status["state"], "unavailable");
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["message"], text);
  EXPECT_EQ(status["availability"]["next_try_at"], core::rfc3339_utc(a.next_try_wall));
  EXPECT_EQ(status["availability"]["failures"], 1);
  // 192 turns' recalls and the callers that may wait: none reaches the worker or the hub.
  for (int i = 0; i < 192; ++i) EXPECT_EQ(embed_if_loaded({"q"}).error(), text);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(embed_via_worker({"q"}).error(), text);
  EXPECT_EQ(list_hits(), 1);
  EXPECT_EQ(count_of(log(), "embed worker restart after"), 0u) << log();

  hub.set_mode("hold");
  ASSERT_TRUE(restart_embedding_model());
  ASSERT_TRUE(testing::poll_until([&] { return list_hits() == 2; }, 120s));
  hub.release();
  ASSERT_TRUE(testing::poll_until([] { return model_gate().snapshot().state == ModelState::Unavailable; }, 120s));
  EXPECT_EQ(model_gate().snapshot().failures, 1u);
}

// A host name that cannot be resolved (a label over 63 bytes fails before any query is sent).
TEST_F(Supervision, AnUnresolvableHubIsAReasonWithANextTry) {
  using namespace std::chrono_literals;
  env.set(kEmbedHubEnv, "http://" + std::string(64, 'a') + ".invalid");
  EXPECT_FALSE(embed_if_loaded({"q"}));
  ASSERT_TRUE(testing::poll_until([] { return model_gate().snapshot().state == ModelState::Unavailable; }, 120s));
  const ModelAvailability a = model_gate().snapshot();
  EXPECT_TRUE(a.reason.starts_with("model hub: ")) << a.reason;
  const std::string message = embed_worker_status()["message"];
  EXPECT_TRUE(message.starts_with("model not available: model hub: ")) << message;
  EXPECT_TRUE(message.ends_with(", next try at " + core::rfc3339_utc(a.next_try_wall))) << message;
  EXPECT_EQ(embed_if_loaded({"q"}).error(), message);
}

}  // namespace
}  // namespace qyx::embed
