// Detached starts with appended output, and the /proc look-up of a port's listener.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "common/platform/listeners.hpp"
#include "common/proc/process.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace std::chrono_literals;
using qyx::testing::TempDir;

namespace {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::string stat_field(pid_t pid, int index) {  // fields after the name: 0 state, 1 ppid, ...
  auto line = qyx::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string f;
  for (int i = 0; i <= index; ++i) rest >> f;
  return f;
}

}  // namespace

TEST(SpawnDetached, OutlivesItsStarterAppendsItsOutputAndLeadsASession) {
  TempDir t;
  const auto log = t / "out.log";
  qyx::testing::write_text(log, "before\n");
  proc::SpawnOptions so;
  so.argv = {"/bin/sh", "-c", "echo out; echo err >&2; echo $$ > \"$1\"; exec sleep 30", "sh", (t / "pid").string()};
  so.append_output = log;
  so.new_session = true;
  auto pid = proc::spawn_detached(so);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(t / "pid") && qyx::testing::read_text(log).size() >= 15; }));
  EXPECT_EQ(std::stoi(qyx::testing::read_text(t / "pid")), *pid);
  EXPECT_EQ(qyx::testing::read_text(log), "before\nout\nerr\n");
  EXPECT_NE(stat_field(*pid, 1), std::to_string(::getpid()));  // not our child: nothing to reap
  EXPECT_EQ(::getsid(*pid), *pid);
  ::kill(*pid, SIGKILL);

  so.argv = {(t / "missing").string()};
  auto bad = proc::spawn_detached(so);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("No such file"), std::string::npos) << bad.error();
}

TEST(SpawnDetached, ChildOutputAppendedByAnOwnedChildToo) {
  TempDir t;
  proc::SpawnOptions so;
  so.argv = {"/bin/sh", "-c", "echo a; echo b >&2"};
  so.append_output = t / "o.log";
  auto c = proc::Child::spawn(so);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->wait_for(20s), 0);
  EXPECT_EQ(qyx::testing::read_text(t / "o.log"), "a\nb\n");
  EXPECT_EQ((*c)->out(), "");
}

TEST(Listeners, TheListenerOfAPortIsFoundAsSsFindsItAndEnded) {
  TempDir t;
  const int port = qyx::testing::free_port();
  proc::SpawnOptions so;
  so.argv = {"python3", "-m", "http.server", "--bind", "::", std::to_string(port)};
  so.cwd = t.path();
  auto c = proc::Child::spawn(so);
  ASSERT_TRUE(c.has_value());
  const pid_t pid = (*c)->pid();
  ASSERT_TRUE(wait_until([&] { return !platform::listening_socket_inodes(static_cast<std::uint16_t>(port)).empty(); }));
  auto inodes = platform::listening_socket_inodes(static_cast<std::uint16_t>(port));
  ASSERT_EQ(inodes.size(), 1u);  // one IPv6 socket that takes IPv4 too
  EXPECT_EQ(platform::socket_owner(inodes[0]), pid);
  EXPECT_NE(qyx::testing::command_output("ss -ltnpH 'sport = :" + std::to_string(port) + "'")
                .find("pid=" + std::to_string(pid) + ","),
            std::string::npos);
  EXPECT_EQ(platform::process_name(pid).substr(0, 6), "python");
  EXPECT_TRUE(platform::listening_socket_inodes(static_cast<std::uint16_t>(qyx::testing::free_port())).empty());
  EXPECT_TRUE(platform::kill_process(pid));
  EXPECT_EQ((*c)->wait_for(20s), 128 + SIGKILL);
  EXPECT_FALSE(platform::socket_owner(inodes[0]).has_value());
}
