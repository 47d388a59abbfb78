// Plugin daemons as real /bin/sh children in a temporary data folder: start and stop, their
// environment and log, refusals, pid files of an earlier server, supervision with short
// periods, back-off, and starts racing one another.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/proc/proc_stat.hpp"
#include "plugins/daemons.hpp"
#include "plugins/plugin_services.hpp"
#include "plugins/plugin_state.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::plugins {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The condition is checked before the clock, so it gets at least one try even with a tiny limit,
// and the limit is looked at only after a failed try. A slow condition is therefore not cut short.
// The steady clock keeps a change of system time from stretching or ending the wait.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Asks about the number only: a pid counts as alive while a start time can be read for it. Telling
// a reused pid from the old process needs the start time itself, as the pid file tests do.
bool alive(pid_t pid) { return proc::process_start_time(pid).has_value(); }

// Splits at the first '=', so a value may hold more of them: "A=b=c" gives A the value "b=c". A
// line without '=' is skipped, so the further lines of a multi-line value are dropped unless they
// hold one themselves.
std::map<std::string, std::string> read_env_dump(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::istringstream in(testing::read_text(p));
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

// Member order matters: `dir` reads the path of `data`, so `data` has to come first. Members are
// destroyed after the destructor's body and in reverse order, so the daemons are stopped while the
// variables still point to the folder and before the folder goes.
struct Daemons : ::testing::Test {
  testing::TempDir data;
  testing::ScopedEnv home{"QYX_HOME", nullptr};
  testing::ScopedEnv dir{"QYX_DATA_DIR", data.path().string().c_str()};
  testing::ScopedEnv allowed{"QYX_PLUGIN_ALLOWED_COMMANDS", nullptr};
  testing::ScopedEnv api{"QYX_API_URL", nullptr};

  ~Daemons() override {
    std::vector<std::string> ids;
    {
      // A stop takes its entry out of this map, so stopping inside the loop would pull the entry
      // from under the iterator. The ids are copied under the lock, and the stops run once the
      // inner block has released it.
      auto lk = lock_plugin_daemons();
      for (const auto& [id, d] : plugin_daemons()) ids.push_back(id);
    }
    for (const auto& id : ids) plugin_daemon_stop(id);
  }

  fs::path folder(const std::string& id) const { return data.path() / "plugins" / id; }
  // Plugin `id` whose daemon is /bin/sh running `script` (kept as run.sh in its folder).
  InstalledPlugin install(const std::string& id, const std::string& script, json daemon = json::object(),
                          json extra = json::object()) {
    testing::write_text(folder(id) / "run.sh", script + "\n");
    // The placeholder is written as it stands; it is expanded when the daemon is started, not
    // here.
    json d{{"command", "/bin/sh"}, {"args", {"{{plugin}}/run.sh"}}};
    // Replaces whole top-level keys. {"restart", true} is added beside the defaults, while
    // {"command", "/nope"} swaps the command and keeps the run.sh argument, so a case without
    // arguments has to pass an empty `args` itself.
    d.update(daemon);
    json m{{"id", id}, {"name", id}, {"daemon", d}};
    m.update(extra);
    testing::write_text(folder(id) / "plugin.json", m.dump());
    auto mf = load_plugin_manifest(folder(id));
    EXPECT_TRUE(mf);
    return {*mf, folder(id)};
  }
  std::expected<std::uint32_t, std::string> start(const InstalledPlugin& p) { return plugin_daemon_start(p.manifest, p.dir); }
  // Gives one plugin's records as "event:detail", oldest first, such as "daemon_start:pid=41". An
  // empty detail leaves the colon at the end, hence "daemon_stop:".
  static std::vector<std::string> audit(const std::string& id) {
    std::vector<std::string> out;
    auto lines = read_plugin_audit(1000);
    // The records arrive newest first; walking them backwards restores the order of events that
    // the tests compare and index.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if ((*it)["id"] == id) out.push_back((*it)["event"].get<std::string>() + ":" + (*it)["detail"].get<std::string>());
    return out;
  }
  // The pid is read under the lock and handed back as a copy. With a supervisor running, the entry
  // may already be another one when the caller looks at it.
  static std::optional<pid_t> registered(const std::string& id) {
    auto lk = lock_plugin_daemons();
    auto it = plugin_daemons().find(id);
    if (it == plugin_daemons().end()) return std::nullopt;
    return it->second.child->pid();
  }
};

TEST_F(Daemons, StartTwiceKeepsOneAndAuditsEach) {
  const auto p = install("demo", "echo out; echo err >&2; exec sleep 600");
  auto first = start(p);
  ASSERT_TRUE(first) << first.error();
  // Both lines must be in the log before the second start, which stops the first process. Without
  // this wait it could be ended before it wrote, and the four-line check further down would fail.
  ASSERT_TRUE(eventually([&] { return testing::read_text(folder("demo") / "daemon.log") == "out\nerr\n"; }));
  auto second = start(p);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(alive(static_cast<pid_t>(*first)));
  EXPECT_TRUE(alive(static_cast<pid_t>(*second)));
  EXPECT_EQ(registered("demo"), static_cast<pid_t>(*second));
  EXPECT_EQ(audit("demo"), (std::vector<std::string>{"daemon_start:pid=" + std::to_string(*first), "daemon_stop:",
                                                     "daemon_start:pid=" + std::to_string(*second)}));
  // The pid file names the live one by pid and start time.
  EXPECT_EQ(testing::read_text(folder("demo") / ".daemon.pid"),
            std::to_string(*second) + " " + std::to_string(*proc::process_start_time(*second)) + "\n");
  // The second run adds to the log of the first instead of emptying it.
  ASSERT_TRUE(eventually([&] { return testing::read_text(folder("demo") / "daemon.log") == "out\nerr\nout\nerr\n"; }))
      << testing::read_text(folder("demo") / "daemon.log");

  plugin_daemon_stop("demo");
  EXPECT_FALSE(alive(static_cast<pid_t>(*second)));
  EXPECT_FALSE(fs::exists(folder("demo") / ".daemon.pid"));
  EXPECT_FALSE(registered("demo"));
  // Stopping what is already stopped, or was never known, does nothing and leaves no audit record.
  // The four records of "demo" are start, stop, start, stop.
  plugin_daemon_stop("demo");
  plugin_daemon_stop("unknown");
  EXPECT_EQ(audit("demo").size(), 4u);
  EXPECT_TRUE(audit("unknown").empty());
}

TEST_F(Daemons, EnvironmentReducedOrInheritedWithTheSixOnTop) {
  testing::ScopedEnv port{"QYX_PORT", "47999"};
  testing::ScopedEnv secret{"MY_API_TOKEN", "s3cret"};
  testing::ScopedEnv logname{"LOGNAME", "daemonuser"};
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", "/tmp/xdg-config"};
  // Used while QYX_API_URL is not set in the environment; the last part of the test sets that
  // variable and sees it win over this address.
  set_plugin_daemon_api_url("http://127.0.0.1:45123");
  const std::string dump = "env > \"$QYX_PLUGIN_DIR/env.txt\"; exec sleep 600";
  struct Case {
    std::string id;
    bool inherit;
    std::string chat_id;
  };
  // The chat ids cover trimming and blanks: " chat-1 " reaches the daemon as "chat-1", while three
  // spaces count as no chat id and the variable is left out.
  for (const Case& c : {Case{"reduced", false, " chat-1 "}, Case{"whole", true, "   "}}) {
    SCOPED_TRACE(c.id);
    // The manifest's own `env` is applied last: its QYX_DATA_DIR of "/over" replaces the real
    // folder in both cases.
    const auto p = install(c.id, dump, {{"env", {{"QYX_DATA_DIR", "/over"}, {"EXTRA", "x"}}}},
                           {{"inherit_env", c.inherit}, {"chat_id", c.chat_id}});
    ASSERT_TRUE(start(p));
    // The shell creates env.txt empty before `env` prints into it, so existence alone is not
    // enough. The existence test has to come first, because this form of file_size throws for a
    // missing file.
    ASSERT_TRUE(eventually([&] { return fs::exists(folder(c.id) / "env.txt") && fs::file_size(folder(c.id) / "env.txt") > 0; }));
    ASSERT_TRUE(eventually([&] { return read_env_dump(folder(c.id) / "env.txt").contains("EXTRA"); }));
    auto env = read_env_dump(folder(c.id) / "env.txt");
    EXPECT_EQ(env["PATH"], *core::env_get("PATH"));
    EXPECT_EQ(env["LOGNAME"], "daemonuser");
    EXPECT_EQ(env["XDG_CONFIG_HOME"], "/tmp/xdg-config");
    // A reduced environment keeps PATH, LOGNAME and XDG_CONFIG_HOME but drops the server's port
    // and the token variable; an inheriting plugin gets these two as well.
    EXPECT_EQ(env.contains("QYX_PORT"), c.inherit);
    EXPECT_EQ(env.contains("MY_API_TOKEN"), c.inherit);
    EXPECT_EQ(env["QYX_PLUGIN_ID"], c.id);
    EXPECT_EQ(env["QYX_PLUGIN_DIR"], folder(c.id).string());
    EXPECT_EQ(env["QYX_DATA_DIR"], "/over");
    EXPECT_EQ(env["EXTRA"], "x");
    EXPECT_EQ(env["QYX_API_URL"], "http://127.0.0.1:45123");
    EXPECT_EQ(env["QYX_PLUGIN_TOKEN"], core::trim(testing::read_text(folder(c.id) / ".inject-token")));
    EXPECT_EQ(env["QYX_PLUGIN_TOKEN"].size(), 32u);
    // `inherit` only tells the two cases apart here. What decides is the chat id, which is blank
    // in the inheriting case.
    EXPECT_EQ(env.contains("QYX_CHAT_ID"), !c.inherit);
    if (!c.inherit) EXPECT_EQ(env["QYX_CHAT_ID"], "chat-1");
  }
  // A value set in the server's environment stays exact.
  testing::ScopedEnv set_url{"QYX_API_URL", "http://example.invalid:1/x"};
  const auto p = install("url", dump);
  ASSERT_TRUE(start(p));
  ASSERT_TRUE(eventually([&] { return read_env_dump(folder("url") / "env.txt").contains("QYX_API_URL"); }));
  EXPECT_EQ(read_env_dump(folder("url") / "env.txt")["QYX_API_URL"], "http://example.invalid:1/x");
  // The address was set by a free function, not by a scoped variable, so it has to be cleared by
  // hand or later tests would still see it.
  set_plugin_daemon_api_url("");
}

TEST_F(Daemons, RefusalsAndALogThatCannotOpen) {
  const auto p = install("demo", "exec sleep 600");
  auto old = start(p);
  ASSERT_TRUE(old);
  {
    testing::ScopedEnv list{"QYX_PLUGIN_ALLOWED_COMMANDS", "python"};
    auto r = start(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "daemon demo: команда '/bin/sh' запрещена");
    // A start stops the running daemon before it judges the new command. A refusal therefore
    // leaves the plugin with no daemon at all, and the stop is the last audit record.
    EXPECT_FALSE(alive(static_cast<pid_t>(*old)));
    EXPECT_FALSE(registered("demo"));
    EXPECT_EQ(audit("demo").back(), "daemon_stop:");
  }
  {
    // A bare name in the list is judged on the expanded daemon command.
    testing::ScopedEnv list{"QYX_PLUGIN_ALLOWED_COMMANDS", "sh"};
    testing::write_text(folder("own") / "sh", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(folder("own") / "sh", fs::perms::owner_all);
    // The file is called "sh", like the allowed name, but the placeholder expands to a path inside
    // the plugin's folder. A bare name does not cover such a file, or a plugin could bring its own
    // program under an allowed name.
    const auto own = install("own", "", {{"command", "{{plugin}}/sh"}, {"args", json::array()}});
    auto r = start(own);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "daemon own: команда '" + (folder("own") / "sh").string() + "' запрещена");
    EXPECT_TRUE(start(p)) << "the system's /bin/sh stays allowed";
  }
  auto missing = start(install("gone", "", {{"command", "/nope"}}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("daemon gone: spawn /nope: ")) << missing.error();
  // The text after the prefix is the reason for the failed spawn. Only its presence is checked,
  // not its wording.
  EXPECT_GT(missing.error().size(), std::string("daemon gone: spawn /nope: ").size());

  Manifest bare = p.manifest;
  bare.daemon.reset();
  auto none = plugin_daemon_start(bare, p.dir);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "нет daemon");

  const auto quiet = install("quiet", "echo lost; exec sleep 600");
  fs::create_directories(folder("quiet") / "daemon.log");  // a folder: cannot be opened to append
  auto q = start(quiet);
  // The log is not a condition for running: the daemon starts, and its output is lost.
  ASSERT_TRUE(q) << q.error();
  EXPECT_TRUE(alive(static_cast<pid_t>(*q)));
}

TEST(PluginRules, AllowListFolderRule) {
  testing::TempDir data;
  testing::ScopedEnv home{"QYX_HOME", nullptr};
  testing::ScopedEnv dir{"QYX_DATA_DIR", data.path().string().c_str()};
  const auto plugin = data.path() / "plugins" / "demo";
  fs::create_directories(plugin);
  testing::write_text(plugin / "python", "#!/bin/sh\n");
  fs::create_directories(data.path() / "elsewhere");
  // The link lies outside the plugin's folder but leads into it, so its row shows that the target
  // of a path counts, not the place where it is written.
  fs::create_symlink(plugin / "python", data.path() / "elsewhere" / "python");
  struct Row {
    std::string list;
    std::string command;
    bool allowed;
  };
  const std::string expanded = expand_plugin_placeholders("{{plugin}}/python x.py", json::object(), plugin);
  // A bare name allows that program by name or system path, but not a file in the plugin's folder,
  // whether reached directly, through a link or through "..". The python.exe row names a file that
  // does not exist, so the folder rule does not depend on the file being there. Listing the full
  // path allows the plugin's own file after all.
  for (const Row& r : {Row{"*", "anything at all", true},
                       Row{"python", expanded, false},
                       Row{"python", (data.path() / "elsewhere" / "python").string() + " x.py", false},
                       Row{"PYTHON", plugin.string() + "/../demo/python.exe", false},
                       Row{"python3", "/usr/bin/python3 x.py", true},
                       Row{"python", "/usr/bin/python x.py", true},
                       Row{"python", "python x.py", true},
                       Row{(plugin / "python").string(), expanded, true}}) {
    testing::ScopedEnv list{"QYX_PLUGIN_ALLOWED_COMMANDS", r.list.c_str()};
    EXPECT_EQ(plugin_command_allowed(r.command), r.allowed) << r.list << " | " << r.command;
  }
}

TEST_F(Daemons, StopEndsAProcessThatIgnoresTermWithinTheBound) {
  // "ready" is written after the trap is set. Waiting for it ensures that TERM is really ignored;
  // an earlier stop could end the shell at once and make the time check fail.
  const auto p = install("stubborn", "trap '' TERM; echo ready > \"$QYX_PLUGIN_DIR/ready\"; while :; do sleep 0.2; done");
  auto pid = start(p);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(eventually([&] { return fs::exists(folder("stubborn") / "ready"); }));
  const auto t0 = std::chrono::steady_clock::now();
  plugin_daemon_stop("stubborn");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(alive(static_cast<pid_t>(*pid)));
  // The lower bound shows that the process was given about three seconds to end by itself, with
  // 100 ms of slack; the upper one shows that a stubborn process cannot hold the stop for long.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
}

TEST_F(Daemons, ADaemonLeftByAnEarlierServerIsStoppedFirst) {
  const auto p = install("left", "exec sleep 600");
  proc::SpawnOptions o;
  // The test spawns this process itself, not through the plugin, so the pid file written below is
  // what ties it to "left".
  o.argv = {"/bin/sh", "-c", "exec sleep 600"};
  o.out = o.err = proc::Io::Null;
  auto stray = proc::spawn_detached(o);
  ASSERT_TRUE(stray);
  ASSERT_TRUE(eventually([&] { return alive(*stray); }));
  const auto st = *proc::process_start_time(*stray);
  testing::write_text(folder("left") / ".daemon.pid", std::to_string(*stray) + " " + std::to_string(st) + "\n");
  auto pid = start(p);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(eventually([&] { return !alive(*stray); }));
  EXPECT_TRUE(alive(static_cast<pid_t>(*pid)));

  // A pid file whose start time does not match names some other process: it is left alone.
  auto other = proc::spawn_detached(o);
  ASSERT_TRUE(other);
  ASSERT_TRUE(eventually([&] { return alive(*other); }));
  // The stop also removes the pid file, so it has to come before the made-up record is written.
  plugin_daemon_stop("left");
  // A start time of 1 cannot belong to the process just spawned. This is the case of a pid that
  // the system has given to another process since the record was made.
  testing::write_text(folder("left") / ".daemon.pid", std::to_string(*other) + " 1\n");
  ASSERT_TRUE(start(p));
  EXPECT_TRUE(alive(*other));
  ::kill(*other, SIGKILL);
}

TEST_F(Daemons, ADaemonWithoutARecordIsStillFoundAndStopped) {
  // A server that ends between the spawn and the pid file leaves a daemon no file names; it and
  // what it started (also outside its group) carry the daemon's mark.
  const auto p = install("lost", "setsid sleep 600 & echo $! > \"$QYX_PLUGIN_DIR/escaped\"; exec sleep 600");
  auto first = start(p);
  ASSERT_TRUE(first) << first.error();
  // The final newline shows that the number is complete; a partly written pid would name a
  // different process.
  ASSERT_TRUE(eventually([&] { return testing::read_text(folder("lost") / "escaped").ends_with("\n"); }));
  // In a script, a background child does not lead a process group, so setsid need not fork and $!
  // is the pid of the sleep itself. Its new session puts it out of reach of a signal to the
  // daemon's group.
  const pid_t escaped = std::stoi(testing::read_text(folder("lost") / "escaped"));
  ASSERT_TRUE(eventually([&] { return alive(escaped); }));
  // Gives up the handles without ending the processes, as when a server ends. With the pid file
  // removed too, neither the map nor a file knows the daemon any more.
  release_plugin_daemons();
  fs::remove(folder("lost") / ".daemon.pid");

  auto second = start(p);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(eventually([&] { return !alive(static_cast<pid_t>(*first)) && !alive(escaped); }));
  EXPECT_TRUE(alive(static_cast<pid_t>(*second)));
  // Record 0 is the first start. One stop record stands for the whole find: it names the daemon's
  // pid, and the escaped child gets no record of its own, as the final count of four confirms.
  EXPECT_EQ(audit("lost")[1], "daemon_stop:pid=" + std::to_string(*first) + ", unregistered");

  // The manager's stop ends it the same way once no handle holds it.
  release_plugin_daemons();
  fs::remove(folder("lost") / ".daemon.pid");
  plugin_daemon_stop("lost");
  EXPECT_TRUE(eventually([&] { return !alive(static_cast<pid_t>(*second)); }));
  EXPECT_EQ(audit("lost").back(), "daemon_stop:pid=" + std::to_string(*second) + ", unregistered");
  plugin_daemon_stop("lost");
  EXPECT_EQ(audit("lost").size(), 4u);
}

struct Supervised : Daemons {
  std::stop_source stop;
  std::thread runner;
  void supervise(SupervisorTiming t) {
    runner = std::thread([this, t] { supervise_plugin_daemons(stop.get_token(), t); });
  }
  // Runs before the destructor of the base, so the supervisor has ended before the daemons are
  // stopped; otherwise it could start again what the base has just stopped. The thread is joined
  // only if a test has not done so already.
  ~Supervised() override {
    stop.request_stop();
    if (runner.joinable()) runner.join();
  }
  // Only the period is shortened. The other timings keep their defaults unless a test changes
  // them.
  static SupervisorTiming fast() {
    SupervisorTiming t;
    t.period = 50ms;
    return t;
  }
  std::size_t starts(const std::string& id) const {
    auto a = audit(id);
    return static_cast<std::size_t>(std::count_if(a.begin(), a.end(), [](const std::string& s) { return s.starts_with("daemon_start:"); }));
  }
};

TEST_F(Supervised, RestartsOnlyWhatAsksAndIsStillEnabled) {
  // Each run waits for a go file, so the test decides when it ends.
  const std::string script = "echo x >> \"$QYX_PLUGIN_DIR/runs\"; while [ ! -e \"$QYX_PLUGIN_DIR/go\" ]; do sleep 0.05; done; rm -f \"$QYX_PLUGIN_DIR/go\"";
  install("again", script, {{"restart", true}});
  install("once", script, {{"restart", false}});
  install("off", script, {{"restart", true}});
  install("idle", "exec sleep 600", {{"restart", true}});
  // Only "idle" is listed as active, so the starts of the other three show that the list does not
  // decide.
  testing::write_text(data.path() / "plugins" / "active.json", R"(["idle"])");
  supervise(fast());
  auto runs = [&](const std::string& id) {
    const auto t = testing::read_text(folder(id) / "runs");
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
  };
  // Started at once, active or not.
  for (const char* id : {"again", "once", "off"}) ASSERT_TRUE(eventually([&] { return runs(id) == 1; })) << id;
  ASSERT_TRUE(eventually([&] { return registered("idle").has_value(); }));
  // Disabled before it gets its go file, so that the end of its run meets a manifest that is
  // already off.
  ASSERT_TRUE(write_plugin_manifest("off", false));
  // A run deletes its go file as it ends, so one file releases one run. The next run of "again"
  // waits for a new file, which makes the exact count of 2 below reliable.
  for (const char* id : {"again", "once", "off"}) testing::write_text(folder(id) / "go", "");
  ASSERT_TRUE(eventually([&] { return runs("again") == 2; }));
  ASSERT_TRUE(eventually([&] { return !registered("once") && !registered("off"); }));
  // Several periods later neither has run again.
  ASSERT_TRUE(eventually([&] {
    // The runs of "again" serve as the clock here: two more of them prove that the supervisor went
    // round again and passed over the other two, with no fixed sleep. Four runs also stay below
    // the five quick exits that bring on the back-off.
    testing::write_text(folder("again") / "go", "");
    return runs("again") >= 4;
  }));
  EXPECT_EQ(runs("once"), 1u);
  EXPECT_EQ(runs("off"), 1u);
  EXPECT_EQ(starts("once"), 1u);
}

TEST_F(Supervised, QuickExitsBackOffAndEveryStartIsAudited) {
  // The times are in nanoseconds, so the bounds below are too: 690'000'000 is 690 ms.
  install("crash", "date +%s%N >> \"$QYX_PLUGIN_DIR/starts\"; exit 1", {{"restart", true}});
  auto t = fast();
  t.backoff_first = 700ms;
  supervise(t);
  auto times = [&] {
    std::vector<long long> out;
    std::istringstream in(testing::read_text(folder("crash") / "starts"));
    for (long long v; in >> v;) out.push_back(v);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return times().size() >= 7; }, 30s));
  stop.request_stop();
  // A daemon can write its time before its start is audited. Joining lets the start under way
  // finish, so the audit count below cannot miss the seventh.
  runner.join();
  const auto ts = times();
  // Five quick exits, then gaps of at least the first back-off and then twice it.
  EXPECT_GE(ts[5] - ts[4], 690'000'000LL);
  // Twice 700 ms is 1400 ms, less 10 ms of slack, because the daemon notes its time a little after
  // the spawn and that delay varies.
  EXPECT_GE(ts[6] - ts[5], 1'390'000'000LL);
  EXPECT_GE(starts("crash"), 7u);
}

TEST_F(Supervised, RacingStartsLeaveOneRegisteredProcess) {
  // A short-lived daemon, so the supervisor's restarts keep overlapping the manager's starts;
  // no run counts as a quick exit, so no back-off slows the restarts.
  const auto p = install("race", "exit 0", {{"restart", true}});
  auto t = fast();
  t.quick = 0ms;
  supervise(t);
  ASSERT_TRUE(eventually([&] { return registered("race").has_value(); }));
  std::vector<std::thread> ts;
  std::atomic<int> failed{0}, manager{0};
  // Six starts from each thread, and on until the supervisor has restarted it a few times
  // among them (the first start aside, every start beyond the manager's is the supervisor's;
  // three more while looping, for the other threads' starts not yet counted).
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      // The 7 is one first start, three restarts and three for starts not yet counted. With 18
      // manager starts a thread leaves at 25 audited ones; the check after the joins then asks for
      // 22, since nothing is left uncounted.
      for (int mine = 0; mine < 6 || starts("race") < static_cast<std::size_t>(manager) + 7;) {
        // Running out of time only ends the thread; the count of starts after the joins then
        // reports the failure.
        if (std::chrono::steady_clock::now() > give_up) return;
        if (!start(p)) ++failed;
        ++manager;
        ++mine;
        // Three supervisor periods, so that a daemon that has ended can be restarted between two
        // starts of the manager.
        std::this_thread::sleep_for(150ms);
      }
    });
  for (auto& th : ts) th.join();
  stop.request_stop();
  runner.join();  // no start is under way any more
  EXPECT_EQ(failed, 0);
  EXPECT_GE(starts("race"), static_cast<std::size_t>(manager) + 4) << manager << " from the manager";
  // Every process ever started for the plugin, from the audit: none lives unregistered.
  const auto reg = registered("race");
  for (const auto& line : audit("race"))
    if (line.starts_with("daemon_start:pid=")) {
      // "daemon_start:pid=" has 17 characters, so the rest begins with the number.
      const pid_t pid = std::stoi(line.substr(17));
      // Most of these processes have ended by themselves, and the registered one may have too;
      // only those still living are compared. With nothing registered, a living one fails the
      // check.
      if (alive(pid)) EXPECT_EQ(reg, pid) << "a daemon runs unregistered";
    }
}

}  // namespace
}  // namespace qyx::plugins
