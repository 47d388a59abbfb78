/*
 * Runs real python3, sh and sleep processes to check how a child's lines, exit and failures reach
 * its owner. start() turns a command into a child or a null pointer, and the tests then read under
 * absolute steady-clock deadlines. A read gives a failure, an empty optional at the end of output,
 * or a line.
 */
#include "common/proc/interactive_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "tests/fixtures/temp_dir.hpp"

namespace {

using namespace qyx::proc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A failed spawn is recorded but does not stop the test, so callers must check the pointer before
// using it.
std::unique_ptr<InteractiveChild> start(std::vector<std::string> argv, std::size_t max_line = 1 << 20) {
  InteractiveOptions o;
  o.argv = std::move(argv);
  o.max_line = max_line;
  auto c = InteractiveChild::spawn(o);
  EXPECT_TRUE(c) << c.error();
  return c ? std::move(*c) : nullptr;
}

TEST(InteractiveChild, EchoesLinesAndEndsAtEndOfOutput) {
  auto c = start({"python3", "-u", "-c", "import sys\nfor l in sys.stdin: print('got ' + l.strip(), flush=True)"});
  ASSERT_TRUE(c);
  for (const char* word : {"one", "два"}) {
    ASSERT_TRUE(c->write(std::string(word) + "\n"));
    auto line = c->read_line(Clock::now() + 20s);
    ASSERT_TRUE(line && *line) << (line ? "eof" : line.error().text);
    EXPECT_EQ(**line, std::string("got ") + word);
  }
  // Ends the script's loop over stdin, so python exits with 0 and its output ends.
  c->close_input();
  auto end = c->read_line(Clock::now() + 20s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_EQ(c->wait_exit(20s), 0);
  EXPECT_FALSE(c->write("late\n"));  // the child is gone: a failure, not SIGPIPE
}

TEST(InteractiveChild, SilentChildTimesOutAtTheDeadline) {
  auto c = start({"sleep", "30"});
  ASSERT_TRUE(c);
  const auto t0 = Clock::now();
  auto r = c->read_line(t0 + 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadFailure::Kind::Timeout);
  EXPECT_GE(Clock::now() - t0, 300ms);
}

TEST(InteractiveChild, LongAndMalformedLinesFail) {
  // The long line whole in one write, and a long line whose end never comes.
  for (const char* program : {"import sys; sys.stdout.write('short\\n' + 'a' * 5000 + '\\n')",
                              "import sys, time; sys.stdout.write('short\\n' + 'a' * 5000); sys.stdout.flush(); time.sleep(30)"}) {
    // 5000 characters exceed the limit of 1000. The second program sends no newline and sleeps
    // past the 20s deadline, so waiting for the line's end would give Timeout instead of TooLong.
    auto c = start({"python3", "-c", program}, 1000);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->read_line(Clock::now() + 20s).value().value(), "short");
    auto r = c->read_line(Clock::now() + 20s);
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().kind, ReadFailure::Kind::TooLong) << program;
  }

  // The octal escape is byte 0xFF, which occurs nowhere in UTF-8.
  auto bad = start({"sh", "-c", "printf 'ok\\n\\377x\\n'"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->read_line(Clock::now() + 20s).value().value(), "ok");
  auto b = bad->read_line(Clock::now() + 20s);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ReadFailure::Kind::InvalidUtf8);
}

// Running or sleeping: a zombie waiting for its new parent to reap it has ended.
bool alive(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The state letter follows the name in brackets, which may itself hold a bracket, hence the last
  // one. A missing process leaves the text empty and counts as ended.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

TEST(InteractiveChild, KillEndsTheGroupAndEscapedDescendants) {
  qyx::testing::TempDir tmp;
  const auto pids = (tmp / "pids").string();
  // One descendant stays in the group, one leaves it with setsid; both report their pids.
  auto c = start({"sh", "-c",
                  "sleep 300 & echo $! > '" + pids + "'; setsid sleep 301 & echo $! >> '" + pids +
                      "'; echo ready; cat"});
  ASSERT_TRUE(c);
  ASSERT_EQ(c->read_line(Clock::now() + 20s).value().value(), "ready");
  std::vector<pid_t> kids;
  {
    std::ifstream in(pids);
    for (pid_t p; in >> p;) kids.push_back(p);
  }
  // The shell prints "ready" after writing both pids, so the file is complete by now.
  ASSERT_EQ(kids.size(), 2u);
  const pid_t pid = c->pid();
  c->kill();
  // A child still running would give 0 here, and an unreaped one its pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped: no zombie left
  for (pid_t k : kids) {
    const auto until = Clock::now() + 20s;
    while (alive(k) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(k)) << k;
  }
}

}  // namespace
