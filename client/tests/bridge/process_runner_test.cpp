/*
 * Runs real commands through run_process and checks the answer for each way a run can end: normal
 * exit, time-out with and without a kill, failed spawn, and cancel. Most tests go through the run
 * helper. Background children write their process ids to a file or a stream, and the tests then
 * look these up in /proc to see which processes survived. The cancel tests also use the child
 * registry, where the order of cancel mark, cancel and registration decides whether a child may
 * live. Threads write to separate result slots, which are read after the join.
 */
#include "bridge/process_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/proc/process.hpp"
#include "mcp/child_registry.hpp"
#include "client/tests/support/harness.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::ScopedEnvs;
using qyx::testing::TempDir;
using qyx::testing::write_text;

json run(const std::string& kind, const std::string& command, std::optional<std::uint64_t> timeout_ms = std::nullopt,
         bool kill = true, std::optional<std::string> cwd = std::nullopt) {
  return run_process({.kind = kind, .command = command, .cwd = std::move(cwd), .timeout_ms = timeout_ms,
                      .kill_on_timeout = kill});
}

// Not running any more: gone, or a zombie of someone else (init) about to be reaped.
bool ended(pid_t pid, std::chrono::milliseconds within = 5s) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable line means the process has left /proc.
    if (!std::getline(in, line)) return true;
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // last ")" is sought. In "12 (sleep) Z" it is at index 9, and the state letter is at 11.
    if (line.substr(line.rfind(')') + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Stricter than ended: a zombie keeps its /proc entry, so this is true only after the process has
// been reaped.
bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> out;
  std::istringstream in(read_text(file));
  for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
  return out;
}

// The shell creates the file before echo writes into it, so existence alone could let a test read
// an empty list.
bool wait_for_file(const fs::path& p, std::chrono::milliseconds within = 20s) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    if (fs::exists(p) && fs::file_size(p) > 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ProcessRunner, AnEndedRunAnswersItsNineKeys) {
  // Comparing the dumped text works because nlohmann::json keeps object keys sorted. A non-zero
  // exit code gives "ok" false, though the run itself went well.
  EXPECT_EQ(run("bash", "printf hi; exit 3").dump(),
            R"({"code":3,"encoding_hint":"stdout: valid utf-8 (auto); stderr: empty; decoded automatically by client","ok":false,"stderr":"","stderr_encoding":"utf-8","stderr_truncated":false,"stdout":"hi","stdout_encoding":"utf-8","stdout_truncated":false})");
  auto r = run("cmd", "printf 'a\\r\\n'; printf 'e' >&2");
  EXPECT_EQ(r["stdout"], "a\r\n");
  EXPECT_EQ(r["stderr"], "e");
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["ok"], true);
}

TEST(ProcessRunner, OutputIsKeptUpToEachStreamsCap) {
  auto sized = [](int n, const char* redirect) {
    return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a" + redirect;
  };
  // Each cap is tried at its edge: 200,000 bytes of stdout are kept whole, while 200,001 lose one
  // byte and set the flags. For stderr the edge is at 20,000.
  struct Case {
    int bytes;
    const char *redirect, *key;
    std::size_t kept;
    bool truncated;
  } cases[] = {
      {200'000, "", "stdout", 200'000, false},
      {200'001, "", "stdout", 200'000, true},
      {20'000, " >&2", "stderr", 20'000, false},
      {20'001, " >&2", "stderr", 20'000, true},
  };
  for (const auto& c : cases) {
    auto r = run("cmd", sized(c.bytes, c.redirect));
    EXPECT_EQ(r[c.key], std::string(c.kept, 'a')) << c.bytes;
    EXPECT_EQ(r[std::string(c.key) + "_truncated"], c.truncated) << c.bytes;
    // A cut answer says so at the top, with the size the command really wrote.
    EXPECT_EQ(r.value("truncated", false), c.truncated) << c.bytes;
    if (c.truncated) EXPECT_EQ(r[std::string(c.key) + "_bytes"], c.bytes);
  }
  // Counting goes on past the cap, and a cut answer gives the size of both streams, even the empty
  // one.
  auto far = run("cmd", sized(3'000'000, ""));
  EXPECT_EQ(far["truncated"], true);
  EXPECT_EQ(far["stdout_bytes"], 3'000'000);
  EXPECT_EQ(far["stderr_bytes"], 0);
  // The lines the command wrote, beside the head of them that is kept.
  auto lines = run("cmd", "seq 1 200000");
  ASSERT_EQ(lines["stdout_truncated"], true);
  EXPECT_EQ(lines["stdout_lines"], 200000);
  const std::string kept = lines["stdout"];
  // The first 9,999 lines take 48,888 bytes and later ones six bytes each, so 200,000 bytes hold
  // 35,184 full lines.
  EXPECT_LT(std::count(kept.begin(), kept.end(), '\n'), 40000);
  EXPECT_FALSE(run("cmd", "seq 1 10").contains("stdout_lines"));
  // "a" and 100,000 two-byte letters: the cap cuts the last one, and the rest is no longer UTF-8.
  auto mid = run("python", "import sys; sys.stdout.write('a' + 'я' * 100000)");
  EXPECT_EQ(mid["stdout_truncated"], true);
  EXPECT_FALSE(mid["encoding_hint"].get<std::string>().starts_with("stdout: valid utf-8")) << mid["encoding_hint"];
}

TEST(ProcessRunner, ATimeOutKillsTheWholeTreeSetsidIncluded) {
  TempDir tmp;
  const auto pids = tmp / "pids";
  const auto start = std::chrono::steady_clock::now();
  // The second sleep runs in a session of its own, so a signal to the shell's process group would
  // miss it. The last one runs in the foreground and keeps the shell busy past the limit.
  auto r = run("cmd", "sleep 30 & echo $! > " + pids.string() + "; setsid sleep 30 & echo $! >> " + pids.string() +
                          "; sleep 30 & sleep 30", 500);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // about 1 s; room for a loaded machine
  // A time-out answer has only these two keys, with no exit code and no output.
  EXPECT_EQ(r, json({{"error", "timeout (дерево процессов убито)"}, {"ok", false}}));
  auto list = pids_in(pids);
  ASSERT_EQ(list.size(), 2u);
  for (pid_t p : list) EXPECT_TRUE(ended(p)) << p;
}

TEST(ProcessRunner, ATimeOutWithoutKillLeavesTheProcessRunningBeyondCancel) {
  TempDir tmp;
  const auto pid_file = tmp / "pid";
  // The shell writes its own id and lives for about 2 seconds, well past the limit of 300 ms.
  auto r = run("cmd", "echo $$ > " + pid_file.string() + "; sleep 2", 300, false);
  EXPECT_EQ(r, json({{"error", "timeout (процесс оставлен работать)"}, {"left_running", true}, {"ok", false}}));
  ASSERT_TRUE(wait_for_file(pid_file));
  const pid_t pid = pids_in(pid_file).at(0);
  // Zero shows that the process left running is no longer in the registry, so a later cancel does
  // not reach it.
  EXPECT_EQ(mcp::kill_all_children(), 0u);
  EXPECT_FALSE(gone(pid));
  // It ends on its own and is reaped: no zombie stays behind.
  bool reaped = false;
  // Up to 500 rounds of 20 ms give it about 10 seconds. The check uses gone, because ended would
  // also accept a zombie.
  for (int i = 0; i < 500 && !reaped; ++i) {
    reaped = gone(pid);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reaped);
}

TEST(ProcessRunner, TimeLimits) {
  EXPECT_EQ(run_time_limit(std::nullopt), 120'000ms);
  // 90,000,000 ms is cut to one day, 86,400,000 ms.
  EXPECT_EQ(run_time_limit(90'000'000), 86'400'000ms);
  EXPECT_EQ(run_time_limit(5), 5ms);
  // Zero is a limit like any other and does not mean unlimited.
  EXPECT_EQ(run("cmd", "sleep 5", 0)["error"], "timeout (дерево процессов убито)");
}

TEST(ProcessRunner, AProgramMissingFromPathIsASpawnFailure) {
  TempDir tmp;
  ScopedEnvs env;
  // The folder is empty, so bash cannot be found. The kind matters: "cmd" starts /bin/sh by its
  // full path and would not depend on PATH.
  env.set("PATH", tmp.path().string());
  EXPECT_EQ(run("bash", "true"), json({{"error", "spawn: No such file or directory"}, {"ok", false}}));
}

TEST(ProcessRunner, AGrandchildHoldingThePipesDoesNotHoldUpTheAnswer) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits both pipes, so they stay open after the shell exits. Waiting for
  // their end would take 30 seconds.
  auto r = run("cmd", "sleep 30 & echo $! >&2; echo x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // about 2.5 s
  EXPECT_EQ(r["stdout"], "x\n");
  EXPECT_EQ(r["code"], 0);
  // The background process runs on, as after a shell; the test ends it.
  const pid_t sleeper = static_cast<pid_t>(std::stol(r["stderr"].get<std::string>()));
  EXPECT_FALSE(gone(sleeper));
  ::kill(sleeper, SIGKILL);
}

TEST(ProcessRunner, WorkingFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "x");
  write_text(tmp / "file", "");
  const std::string here = fs::current_path().string() + "\n";
  // Spaces around the folder are trimmed before use.
  EXPECT_EQ(run("cmd", "pwd", {}, true, "  " + (tmp / "x").string() + "  ")["stdout"], (tmp / "x").string() + "\n");
  // A plain file, a folder that does not exist, blanks and no value all fall back to the current
  // folder of the test process instead of failing.
  for (std::optional<std::string> cwd : {std::optional<std::string>((tmp / "file").string()),
                                         std::optional<std::string>((tmp / "missing").string()),
                                         std::optional<std::string>("   "), std::optional<std::string>()})
    EXPECT_EQ(run("cmd", "pwd", {}, true, cwd)["stdout"], here) << cwd.value_or("(none)");
}

TEST(ProcessRunner, CancelEndsEveryRegisteredTree) {
  TempDir tmp;
  json results[2];
  std::thread runs[2];
  for (int i = 0; i < 2; ++i) {
    const auto f = tmp / ("pid" + std::to_string(i));
    runs[i] = std::thread([&results, i, f] { results[i] = run("cmd", "sleep 60 & echo $! > " + f.string() + "; wait"); });
  }
  ASSERT_TRUE(wait_for_file(tmp / "pid0"));
  ASSERT_TRUE(wait_for_file(tmp / "pid1"));
  // A child may write its file before its runner has registered it; one cancel still ends both
  // trees, the late one as it is registered.
  mcp::kill_all_children();
  for (auto& t : runs) t.join();
  for (int i = 0; i < 2; ++i) {
    // A cancel of everything gives the full answer of an ended run, with code 137, which is 128
    // plus SIGKILL's 9. A cancel of one job gives a short answer instead.
    EXPECT_EQ(results[i].size(), 9u) << results[i];
    EXPECT_EQ(results[i]["code"], 137);
    EXPECT_EQ(results[i]["ok"], false);
    EXPECT_TRUE(ended(pids_in(tmp / ("pid" + std::to_string(i))).at(0)));
  }
  EXPECT_EQ(mcp::kill_all_children(), 0u);
}

TEST(ProcessRunner, AChildRegisteredAfterACancelIsEndedAtOnceAndALaterOneRuns) {
  auto start = [] {
    proc::SpawnOptions opts;
    opts.argv = {"sleep", "60"};
    opts.in = proc::Io::Null;
    auto c = proc::Child::spawn(opts);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  };
  // Its job started before the cancel, its child is registered after it.
  const auto before = mcp::cancel_mark();
  // There is nothing to kill yet, but the call still counts as a cancel that came after the mark.
  EXPECT_EQ(mcp::kill_all_children(), 0u);
  auto late = start();
  const auto late_pid = static_cast<std::uint32_t>(late->pid());
  // False tells the caller that the child was not accepted because its mark is older than the
  // cancel. The exit code below shows that it was killed.
  EXPECT_FALSE(mcp::register_child_pid(late_pid, late.get(), before));
  EXPECT_EQ(late->wait_for(20s), std::optional<int>(137));
  mcp::unregister_child_pid(late_pid);
  // A job started after the cancel runs until the next one.
  const auto after = mcp::cancel_mark();
  // This mark was taken after the cancel, so the registration holds and the next cancel counts one
  // child.
  auto next = start();
  const auto next_pid = static_cast<std::uint32_t>(next->pid());
  EXPECT_TRUE(mcp::register_child_pid(next_pid, next.get(), after));
  EXPECT_EQ(mcp::kill_all_children(), 1u);
  EXPECT_EQ(next->wait_for(20s), std::optional<int>(137));
  mcp::unregister_child_pid(next_pid);
}

// A cancel of one job ends that job's tree only; its answer says it was cancelled, the other
// job runs on, and a job cancelled before it starts a child has that child ended at once.
TEST(ProcessRunner, ACancelOfOneJobEndsItsTreeAndNoOther) {
  TempDir tmp;
  json results[2];
  std::thread runs[2];
  for (int i = 0; i < 2; ++i) {
    const auto f = tmp / ("pid" + std::to_string(i));
    runs[i] = std::thread([&results, i, f] {
      // run takes no job id. The scope, opened on the thread that calls it, ties the child to the
      // job, so it must outlive the call.
      const mcp::JobScope scope("job" + std::to_string(i));
      results[i] = run("cmd", "setsid sleep 60 & echo $! > " + f.string() + "; sleep 60 & wait");
    });
  }
  ASSERT_TRUE(wait_for_file(tmp / "pid0"));
  ASSERT_TRUE(wait_for_file(tmp / "pid1"));
  const pid_t other = pids_in(tmp / "pid1").at(0);
  mcp::kill_job_children("job0");
  runs[0].join();
  EXPECT_EQ(results[0], json({{"cancelled", true}, {"error", "cancelled (дерево процессов убито)"}, {"ok", false}}));
  EXPECT_TRUE(ended(pids_in(tmp / "pid0").at(0)));
  EXPECT_FALSE(gone(other));
  EXPECT_EQ(mcp::kill_job_children("job1"), 1u);
  runs[1].join();
  EXPECT_TRUE(ended(other));

  // No child runs under this id, so the count is 0, but the id stays marked as cancelled for the
  // scope opened next.
  EXPECT_EQ(mcp::kill_job_children("late"), 0u);
  const auto start = std::chrono::steady_clock::now();
  std::thread late([&] {
    const mcp::JobScope scope("late");
    results[0] = run("cmd", "sleep 60");
  });
  late.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(results[0]["cancelled"], true);
  // The mark goes with the job's scope: the same id runs again afterwards.
  const mcp::JobScope again("late");
  EXPECT_EQ(run("cmd", "printf ok")["stdout"], "ok");
}

TEST(ProcessRunner, KindSelection) {
  const PythonCommand py{"python3", {}};
  using V = std::vector<std::string>;
  // "cmd" in either case and an empty kind send text that looks like PowerShell to pwsh, while
  // "&&" or "%PATH%" keeps it in /bin/sh. The other kinds must match exactly: "PS1", "Bash" and
  // "Python" end in /bin/sh. For python, a leading "python -c" or "-c" is dropped, so "  -c
  // print(2)  " becomes "print(2)", but "python3 x.py" stays as code.
  struct Case {
    std::string kind, command;
    V want_with_pwsh;
  } cases[] = {
      {"cmd", "Get-ChildItem x", {"pwsh", "-NoProfile", "-Command", "Get-ChildItem x"}},
      {"", "echo $env:PATH", {"pwsh", "-NoProfile", "-Command", "echo $env:PATH"}},
      {"CMD", "Get-ChildItem x", {"pwsh", "-NoProfile", "-Command", "Get-ChildItem x"}},
      {"cmd", "dir && Get-ChildItem", {"/bin/sh", "-c", "dir && Get-ChildItem"}},
      {"cmd", "echo %PATH%", {"/bin/sh", "-c", "echo %PATH%"}},
      {"PS1", "Get-ChildItem", {"/bin/sh", "-c", "Get-ChildItem"}},
      {"Bash", "echo", {"/bin/sh", "-c", "echo"}},
      {"Python", "print(1)", {"/bin/sh", "-c", "print(1)"}},
      {"other", "Get-Date", {"/bin/sh", "-c", "Get-Date"}},
      {"ps1", "ls", {"pwsh", "-NoProfile", "-Command", "ls"}},
      {"powershell", "ls", {"pwsh", "-NoProfile", "-Command", "ls"}},
      {"bash", "echo \"a \\\"b\\\"\"", {"bash", "-c", "echo \"a \\\"b\\\"\""}},
      {"python", "python -c print(1)", {"python3", "-c", "print(1)"}},
      {"python", "  -c print(2)  ", {"python3", "-c", "print(2)"}},
      {"python", "python3 x.py", {"python3", "-c", "python3 x.py"}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line(c.kind, c.command, true, py), c.want_with_pwsh) << c.kind << " " << c.command;
  // Without pwsh the text goes to bash.
  EXPECT_EQ(command_line("ps1", "ls", false, py), (V{"bash", "-c", "ls"}));
  // Leading arguments of the Python command come before "-c".
  EXPECT_EQ(command_line("python", "print(3)", false, {"/v/python", {"-X", "utf8"}}),
            (V{"/v/python", "-X", "utf8", "-c", "print(3)"}));
}

TEST(ProcessRunner, PowerShellTextGoesToPwshOnPathAndQuotesReachTheShellUnchanged) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  write_text(tmp / "bin/pwsh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  fs::permissions(tmp / "bin/pwsh", fs::perms::owner_all);
  ScopedEnvs env;
  // Copied into a string, because the pointer from getenv may become invalid once PATH is changed.
  const std::string path = std::getenv("PATH");
  env.set("PATH", (tmp / "bin").string() + ":" + path);
  EXPECT_EQ(run("cmd", "Get-Date | Write-Host \"a \\\"b\\\"\"")["stdout"],
            "[-NoProfile][-Command][Get-Date | Write-Host \"a \\\"b\\\"\"]");
  env.set("PATH", path);
  EXPECT_EQ(run("cmd", "printf '%s' \"a \\\"b\\\" c\"")["stdout"], "a \"b\" c");
  EXPECT_EQ(run("ps1", "printf '%s' \"$((1+1))\"")["stdout"], "2");  // no pwsh: bash runs it
}

TEST(ProcessRunner, PythonCommandIsChosenOncePerProcess) {
  using client::testing::run_harness;
  // Each call uses a harness process of its own, since a choice made once per process could not be
  // tried with several settings here. Eight threads must all get the same object, with the blanks
  // around the path trimmed.
  auto r = run_harness("python_command", {{"threads", 8}}, {{"QYX_PYTHON", "  /venv/bin/python  "}});
  EXPECT_EQ(r.answer["programs"], json(std::vector<std::string>(8, "/venv/bin/python"))) << r.out << r.err;
  EXPECT_EQ(r.answer["same_object"], true);
  EXPECT_EQ(r.answer["leading_args"], json::array());
  // With the variable unset, or blank as in the next check, the choice is python3.
  EXPECT_EQ(run_harness("python_command", {}, {{"QYX_PYTHON", std::nullopt}}).answer["programs"], json({"python3"}));
  EXPECT_EQ(run_harness("python_command", {}, {{"QYX_PYTHON", " \t "}}).answer["programs"], json({"python3"}));
}

}  // namespace
}  // namespace qyx::client::bridge
