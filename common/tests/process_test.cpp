#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include "common/proc/child_env.hpp"
#include "common/proc/process.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace std::chrono_literals;

namespace {

// The fields of /proc/<pid>/stat after the name: state, ppid, pgrp, ...; none for no process.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::vector<std::string> out;
  if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return out;
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

// The state letter ('Z' for a zombie), or 0 when there is no such process.
char proc_state(pid_t pid) {
  auto f = stat_fields(pid);
  return f.empty() ? 0 : f[0][0];
}

pid_t proc_group(pid_t pid) {
  auto f = stat_fields(pid);
  return f.size() < 3 ? -1 : static_cast<pid_t>(std::stol(f[2]));
}

// Gone, or left as a zombie for init to reap: not running any more.
bool ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    char st = proc_state(pid);
    if (st == 0 || st == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Whether `pid` comes to have `parent` as its parent within a few seconds.
bool poll_until_ppid(pid_t pid, pid_t parent) {
  for (int i = 0; i < 500; ++i) {
    auto f = stat_fields(pid);
    if (f.size() >= 2 && std::stol(f[1]) == parent) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t first_line_pid(const std::string& out) { return static_cast<pid_t>(std::stol(out.substr(0, out.find('\n')))); }

std::unique_ptr<proc::Child> sh(const std::string& script, std::size_t cap = proc::SpawnOptions{}.output_cap) {
  auto c = proc::Child::spawn({.argv = {"/bin/sh", "-c", script}, .output_cap = cap});
  EXPECT_TRUE(c.has_value()) << c.error();
  return c ? std::move(*c) : nullptr;
}

}  // namespace

TEST(Process, AGrandchildHoldingThePipesHoldsUpNeitherWaitNorOwner) {
  const auto t0 = std::chrono::steady_clock::now();
  auto c = sh("sleep 30 & echo $!; echo done >&2; exit 3");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wait_for(5s), 3);
  const std::string out = c->out();
  EXPECT_EQ(c->err(), "done\n");
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The owner ended what was left of the tree.
  EXPECT_TRUE(ended(first_line_pid(out)));
}

TEST(Process, KillTreeReachesDescendantsThatLeftTheGroup) {
  // Through the owner, and by the id alone.
  const std::function<void(proc::Child&)> killers[] = {
      [](proc::Child& c) { c.kill_tree(SIGKILL); },
      [](proc::Child& c) { proc::kill_process_tree(c.pid(), SIGKILL); },
  };
  for (const auto& kill : killers) {
    auto c = sh("setsid sleep 30 & echo $!; sleep 30");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->wait_output([](const std::string& o, const std::string&) { return o.find('\n') != std::string::npos; }, 5s));
    const pid_t escaped = first_line_pid(c->out());
    // It has a session and group of its own (once setsid has run).
    for (int i = 0; i < 100 && proc_group(escaped) == c->pid(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(proc_group(escaped), escaped);
    kill(*c);
    EXPECT_EQ(c->wait_for(5s), 128 + SIGKILL);
    EXPECT_TRUE(ended(escaped));
  }
}

TEST(Process, AnEndedChildKeepsItsPidUntilTheOwnerGoes) {
  auto c = sh("exit 0");
  ASSERT_TRUE(c);
  const pid_t pid = c->pid();
  ASSERT_EQ(c->wait_for(5s), 0);
  EXPECT_FALSE(c->running());
  // Not reaped: no other process can be given this pid (or its group id) meanwhile, so these
  // reach nobody else.
  EXPECT_EQ(proc_state(pid), 'Z');
  c->kill_tree(SIGTERM);
  c->kill_tree(SIGKILL);
  EXPECT_EQ(c->wait_for(1s), 0);
  c.reset();
  EXPECT_EQ(proc_state(pid), 0);
}

TEST(Process, OutputPastTheCapIsCountedAndDropped) {
  auto c = sh("head -c 5000 /dev/zero; head -c 300 /dev/zero >&2", 1000);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->wait_for(5s), 0);
  EXPECT_EQ(c->out().size(), 1000u);
  EXPECT_EQ(c->out_dropped(), 4000u);
  EXPECT_EQ(c->err().size(), 300u);
  EXPECT_EQ(c->err_dropped(), 0u);
  // 16 MiB a stream unless the caller says otherwise.
  auto big = sh("head -c 20000000 /dev/zero");
  ASSERT_TRUE(big);
  ASSERT_EQ(big->wait_for(10s), 0);
  EXPECT_EQ(big->out().size(), 16u * 1024 * 1024);
  EXPECT_EQ(big->out_dropped(), 20000000u - 16u * 1024 * 1024);
}

TEST(Process, AReleasedChildRunsOnWritingAndIsReapedWhenItEnds) {
  // It writes after its owner has gone: the pipe is still drained, so no SIGPIPE ends it early.
  auto c = sh("echo $$; sleep 1; echo more; head -c 100000 /dev/zero; exit 0");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait_output([](const std::string& o, const std::string&) { return o.find('\n') != std::string::npos; }, 5s));
  const pid_t pid = c->pid();
  EXPECT_FALSE(c->wait_for(100ms));
  c->release();
  c.reset();
  EXPECT_NE(proc_state(pid), 0);
  EXPECT_NE(proc_state(pid), 'Z');
  // Ended on its own (exit 0, not a signal), then reaped: not even a zombie is left.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = proc_state(pid) == 0;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Process, ASpawnFailureIsTheSystemsOwnText) {
  auto c = proc::Child::spawn({.argv = {"qyx-no-such-program-here"}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "No such file or directory");
}

// A child bound to this process: its streams, folder and group as any child's, its
// parent-death signal SIGTERM, and that signal not sent when the thread that started it ends
// (the kernel ties it to the forking thread).
TEST(Process, AChildBoundToThisProcessOutlivesTheThreadThatStartedItAndFailsAsAnyOther) {
  const qyx::testing::TempDir tmp;
  const auto go = tmp.path() / "go";
  std::unique_ptr<proc::Child> c;
  std::thread starter([&] {
    auto started = proc::Child::spawn({.argv = {"sh", "-c",
                                                "pwd; echo e >&2; while [ ! -e go ]; do sleep 0.02; done; echo ok"},
                                       .cwd = tmp.path(),
                                       .end_with_parent = true});
    ASSERT_TRUE(started) << started.error();
    c = std::move(*started);
  });
  starter.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(proc_group(c->pid()), c->pid());
  std::ofstream(go) << "";
  EXPECT_EQ(c->wait_for(10s), 0) << "ended by a signal when its starting thread ended";
  EXPECT_EQ(c->out(), tmp.path().string() + "\nok\n");
  EXPECT_EQ(c->err(), "e\n");

  auto missing = proc::Child::spawn({.argv = {"qyx-no-such-program-here"}, .end_with_parent = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// A child given an address-space limit runs under it (the shell reports it in KiB) and fails an
// allocation past it.
TEST(Process, AnAddressSpaceLimitHoldsInTheChild) {
  auto limited = proc::Child::spawn({.argv = {"sh", "-c", "ulimit -v"}, .address_space_limit = 256ull << 20});
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_EQ((*limited)->wait_for(10s), 0);
  EXPECT_EQ((*limited)->out(), "262144\n");

  auto grows = proc::Child::spawn(
      {.argv = {"python3", "-c", "b = bytearray(512 << 20)"}, .address_space_limit = 256ull << 20});
  ASSERT_TRUE(grows) << grows.error();
  const auto code = (*grows)->wait_for(20s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE((*grows)->err().find("MemoryError"), std::string::npos) << (*grows)->err();
}

TEST(Process, ChildrenInheritTheOverlayAndThisProcessKeepsItsEnvironment) {
  const std::string name = "QYX_OVERLAY_T_" + std::to_string(::getpid());
  proc::set_child_env(name, "a b");
  proc::set_child_env(name, "c d");
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
  EXPECT_EQ(proc::child_env_value(name), "c d");
  EXPECT_EQ(proc::current_environment()[name], "c d");
  proc::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "printf '%s|%s' \"$" + name + "\" \"$HOME\""};
  auto c = proc::Child::spawn(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->wait_for(10s));
  const char* home = std::getenv("HOME");
  EXPECT_EQ((*c)->out(), "c d|" + std::string(home ? home : ""));
  // A whole environment given by the caller is taken as it is.
  o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  c = proc::Child::spawn(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->wait_for(10s));
  EXPECT_EQ((*c)->out(), "|");
}

// A child under a tree guard answers as any other (output, exit code, a signal, a missing
// program), what it leaves running in any group or session is a child of its guard, and the
// tree ends at the kill.
TEST(Process, AGuardedChildAnswersAsAnyOtherAndHoldsItsWholeTree) {
  auto run = [](const std::string& script) {
    auto c = proc::Child::spawn({.argv = {"/bin/sh", "-c", script}, .tree_guard = true});
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
  };
  auto plain = run("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->wait_for(10s), 3);
  EXPECT_EQ(plain->out(), "out\n");
  EXPECT_EQ(plain->err(), "err\n");
  auto killed = run("kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->wait_for(10s), 137);
  auto missing = proc::Child::spawn({.argv = {"qyx-no-such-program-here"}, .tree_guard = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // The program ends at once; what it left behind stays, below the guard.
  auto left = run("sleep 30 >/dev/null & echo $!; setsid sleep 31 >/dev/null & echo $!");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->wait_for(10s), 0);
  const std::string out = left->out();
  const pid_t bg = first_line_pid(out);
  const pid_t own = first_line_pid(out.substr(out.find('\n') + 1));
  ASSERT_TRUE(poll_until_ppid(bg, left->pid()));
  ASSERT_TRUE(poll_until_ppid(own, left->pid()));
  EXPECT_NE(proc_state(left->pid()), 'Z');
  left->kill_tree(SIGKILL);
  EXPECT_TRUE(ended(bg));
  EXPECT_TRUE(ended(own));
}
