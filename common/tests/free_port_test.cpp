#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "tests/fixtures/temp_dir.hpp"

namespace {

// The ports lie outside the range outgoing connections and binds to port 0 draw from, and a
// second process (here a fork, as ctest's test processes run beside each other) never gets one
// this process holds.
TEST(FreePort, BelowTheEphemeralRangeAndNeverHandedToTwoProcesses) {
  const int lo = qyx::testing::ephemeral_port_low();
  if (lo - 8192 < 1024) GTEST_SKIP() << "ephemeral range starts at " << lo;
  std::set<int> mine;
  for (int i = 0; i < 16; ++i) {
    const int p = qyx::testing::free_port();
    EXPECT_GE(p, lo - 8192);
    EXPECT_LT(p, lo);
    EXPECT_TRUE(qyx::testing::port_is_free(p)) << p;
    mine.insert(p);
  }
  EXPECT_EQ(mine.size(), 16u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    for (int i = 0; i < 16; ++i) out += std::to_string(qyx::testing::free_port()) + "\n";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::set<int> theirs;
  for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    theirs.insert(std::stoi(got.substr(at, nl - at)));
  EXPECT_EQ(theirs.size(), 16u) << got;
  for (int p : theirs) EXPECT_FALSE(mine.contains(p)) << p;
}

}  // namespace
