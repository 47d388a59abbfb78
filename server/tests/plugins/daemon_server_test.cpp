// The real qyx-server with a plugin daemon: started at server start though not active, given
// the address the server listens on, restarted within the real period when it dies, left
// running when the server ends, and taken over (not doubled) by the next server, with or
// without its pid file.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "common/proc/proc_stat.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::testing;
using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool alive(pid_t pid) { return qyx::proc::process_start_time(pid).has_value(); }

struct Run {
  pid_t pid;
  std::string url;
};

std::vector<Run> runs(const fs::path& file) {
  std::vector<Run> out;
  std::istringstream in(read_text(file));
  for (Run r; in >> r.pid >> r.url;) out.push_back(r);
  return out;
}

}  // namespace

TEST(PluginDaemonServer, SupervisedAcrossServerRestarts) {
  TempDir t;
  const int port = free_port();
  const auto env = isolated_env(t.path(), port);
  const fs::path plugin = t / "h/data/plugins/keeper";
  write_text(plugin / "plugin.json",
             R"({"id":"keeper","name":"Keeper","daemon":{"command":"/bin/sh","args":["{{plugin}}/run.sh"],"restart":true}})");
  write_text(plugin / "run.sh", "echo \"$$ $QYX_API_URL\" >> \"$QYX_PLUGIN_DIR/runs\"\nexec sleep 600\n");
  write_text(t / "h/data/plugins/active.json", R"(["other"])");
  const fs::path log = plugin / "runs";
  struct Cleanup {
    fs::path log;
    ~Cleanup() {
      for (const auto& r : runs(log))
        if (alive(r.pid)) ::kill(r.pid, SIGKILL);
    }
  } cleanup{log};

  auto server = ServerProcess::start(env, {}, server_bin(), t.path());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
  ASSERT_TRUE(eventually([&] { return runs(log).size() == 1; }, 20s)) << read_text(plugin / "daemon.log");
  EXPECT_EQ(runs(log)[0].url, "http://127.0.0.1:" + std::to_string(port));

  // Dies: back within the real period of five seconds.
  const pid_t first = runs(log)[0].pid;
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return runs(log).size() == 2; }, 15s));
  const pid_t second = runs(log)[1].pid;
  EXPECT_TRUE(alive(second));

  // The server ends; its daemon does not.
  ::kill(server->child().pid(), SIGTERM);
  ASSERT_TRUE(server->wait_exit());
  EXPECT_TRUE(alive(second));

  // The next server stops the one left running before it starts its own, even without the pid
  // file: a server killed between a daemon's spawn and its record leaves none.
  std::error_code ec;
  fs::remove(plugin / ".daemon.pid", ec);
  server = ServerProcess::start(env, {}, server_bin(), t.path());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
  ASSERT_TRUE(eventually([&] { return runs(log).size() == 3; }, 20s));
  EXPECT_TRUE(eventually([&] { return !alive(second); }, 10s));
  std::size_t live = 0;
  for (const auto& r : runs(log)) live += alive(r.pid) ? 1 : 0;
  EXPECT_EQ(live, 1u);
  EXPECT_TRUE(alive(runs(log)[2].pid));
}

TEST(PluginDaemonServer, QuickExitsWaitTheRealBackoffAndEveryStartIsAudited) {
  // A short period, the back-off of the server's own default (10 s).
  TempDir t;
  auto env = isolated_env(t.path(), free_port());
  env["QYX_PLUGIN_DAEMON_PERIOD_MS"] = "100";
  const fs::path plugin = t / "h/data/plugins/crash";
  write_text(plugin / "plugin.json",
             R"({"id":"crash","name":"Crash","daemon":{"command":"/bin/sh","args":["{{plugin}}/run.sh"],"restart":true}})");
  write_text(plugin / "run.sh", "date +%s%N >> \"$QYX_PLUGIN_DIR/starts\"; exit 1\n");
  auto times = [&] {
    std::vector<long long> out;
    std::istringstream in(read_text(plugin / "starts"));
    for (long long v; in >> v;) out.push_back(v);
    return out;
  };
  auto server = ServerProcess::start(env, {}, server_bin(), t.path());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
  ASSERT_TRUE(eventually([&] { return times().size() >= 6; }, 40s)) << read_text(plugin / "daemon.log");
  const auto ts = times();
  EXPECT_LT(ts[4] - ts[0], 9'000'000'000LL) << "the first five follow the period";
  EXPECT_GE(ts[5] - ts[4], 9'900'000'000LL) << "the sixth waits the back-off";
  // The daemon writes its line before the server audits its start.
  auto audited = [&] {
    const std::string audit = read_text(t / "h/data/plugins/audit.jsonl");
    std::size_t starts = 0;
    for (std::size_t at = 0; (at = audit.find("\"daemon_start\"", at)) != std::string::npos; ++at) ++starts;
    return starts;
  };
  EXPECT_TRUE(eventually([&] { return audited() >= 6; }, 10s)) << audited();
}
