// Real peers for the services tests: the fake docker first on PATH (its calls read back from
// its log, its answers from a scenario file), python3 health endpoints, and git repositories.
#pragma once
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/core/fs.hpp"
#include "common/proc/process.hpp"
#include "services/selfheal_status.hpp"
#include "services/service_status.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/health_stub.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// Polls `pred` until it holds or `limit` passes.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 20s) {
  // The deadline is on the steady clock, so a change of the system time neither shortens nor
  // stretches the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The deadline is looked at only after the predicate has failed, so the predicate runs at
    // least once even with a limit of zero. It is not interrupted, so a slow predicate can overrun
    // the limit.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Building one changes the environment of the given home, so it must exist before the code under
// test looks for docker. Until the first call there is no log, and calls() is then empty.
struct FakeDocker {
  explicit FakeDocker(TempHome& home) : log(home / "docker.log"), scenario(home / "docker.json") {
    const std::string dir = std::string(source_dir()) + "/tests/fixtures/fake_docker";
    const char* path = std::getenv("PATH");
    // The fake's directory goes first so that it shadows an installed docker, and the old PATH
    // stays behind it for python3 and git.
    home.env.set("PATH", dir + ":" + (path ? path : "/usr/bin:/bin"));
    home.env.set("FAKE_DOCKER_LOG", log.string());
    home.env.set("FAKE_DOCKER_SCENARIO", scenario.string());
  }
  // Replaces the whole scenario, so earlier answers do not add up. A failed write ends only this
  // helper, not the test that called it.
  void answer(const json& s) const { ASSERT_TRUE(core::write_atomic(scenario, s.dump())); }
  std::vector<json> calls() const {
    std::vector<json> out;
    auto text = core::read_file(log).value_or("");
    std::size_t at = 0;
    while (at < text.size()) {
      auto nl = text.find('\n', at);
      // A last line without its newline may still be in the middle of being written, so it is left
      // out.
      if (nl == std::string::npos) break;
      // With exceptions off, a malformed line becomes a discarded value and keeps its place in the
      // list.
      out.push_back(json::parse(text.substr(at, nl - at), nullptr, false));
      at = nl + 1;
    }
    return out;
  }
  // The argument lists joined by blanks, in call order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      std::string line;
      for (const auto& a : c["argv"]) line += (line.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  fs::path log, scenario;
};

// The path is put in single quotes for the shell and must hold none itself. The arguments go in
// unquoted, so callers can pass several words, and git's error output is dropped.
inline std::string git(const fs::path& repo, const std::string& args) {
  return command_output("git -C '" + repo.string() + "' " + args + " 2>/dev/null");
}

// With commit false the repository is left without any commit, so its HEAD names nothing yet.
inline void make_repo(const fs::path& repo, bool commit = true) {
  fs::create_directories(repo);
  git(repo, "init -q");
  if (!commit) return;
  write_text(repo / "f.txt", "one\n");
  git(repo, "add f.txt");
  // The identity is given on the command line so that the commit works on a machine without a git
  // configuration.
  git(repo, "-c user.name=t -c user.email=t@t commit -q -m one");
}

// Needs a repository made with its first commit, because -a stages only tracked files. The text
// must differ from the present content, or git has nothing to commit and HEAD stays where it was.
inline void add_commit(const fs::path& repo, const std::string& text) {
  write_text(repo / "f.txt", text);
  git(repo, "-c user.name=t -c user.email=t@t commit -q -am more");
}

// Fresh process-wide documents for each test.
struct ServicesTest : ::testing::Test {
  void SetUp() override {
    for (const char* v : {"QYX_SERVICES", "QYX_SG_AUTO_INDEX", "QYX_SG_INDEX_ALL_ON_START", "QYX_SG_URL", "QYX_ZOEKT_URL",
                          "QYX_SEARX_URL", "QYX_SG_COMPOSE", "QYX_SG_INDEX_SCRIPT", "QYX_SERVICES_INTERVAL_SECS",
                          "QYX_PYTHON", "QYX_GIT", "QYX_REPOS_DIR", "QYX_GIT_DAEMON_LISTEN", "QYX_DATA_DIR",
                          "QYX_DIAG_LOG"})
      home.env.unset(v);
    home.env.set("QYX_SELF_HEAL", "0");
    services::reset_services_status();
    services::reset_selfheal_status();
  }
  void TearDown() override { services::reset_services_status(); }
  std::string server_log() const { return core::read_file(home.data_dir() / "logs" / "server.log").value_or(""); }
  TempHome home;
};

}  // namespace qyx::testing
