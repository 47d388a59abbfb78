// What a stop does on the user's machine, through the real client beside the real server: a
// cancel ends the command the turn runs there with every process it started, a client that
// stopped is noticed within seconds and one that polls again is used at once, and a search
// whose matches pass the client's output cap says it read only a part.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <thread>

#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/proc/proc_stat.hpp"
#include "tests/e2e/client_hub_fixture.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/client_process.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/process_table.hpp"
#include "tests/fixtures/sse_reader.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/virtual_screen.hpp"

using namespace qyx::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fc = qyx::testing::fake_chat;

namespace {

using Clock = std::chrono::steady_clock;

// A sleep length no other process on the machine has: the job's processes are found by it.
std::string unique_seconds() {
  std::random_device rd;
  return "7" + std::to_string(1000 + rd() % 9000) + "." + std::to_string(100 + rd() % 900);
}

struct ClientJobStop : ClientHubFixture {
  void TearDown() override {
    for (pid_t p : processes_with(marker)) ::kill(p, SIGKILL);
  }
  std::string new_chat() {
    auto created = http_request(port, "POST", "/api/chats", json{{"title", "t"}, {"project_path", project.string()}}.dump(),
                                {"Content-Type: application/json"});
    return json::parse(created.body)["id"];
  }
  // A command that starts three processes that sleep: one in the background, one that leaves
  // the process group by setsid, and the one the shell waits for.
  std::string sleeper_command() const {
    return "sleep " + marker + "1 & setsid sleep " + marker + "2 & sleep " + marker + "3; echo MARK";
  }
  // Plays one turn whose model runs `cmd` through run_command; its reader.
  std::unique_ptr<SseReader> run_turn(const std::string& id, const std::string& cmd) {
    const json args = {{"cmd", cmd}, {"kind", "bash"}};
    EXPECT_TRUE(fake.set_chat({fc::stream({fc::tool(0, "call_1", "run_command", args.dump()), fc::done()}), fc::answer({"x"})}));
    return std::make_unique<SseReader>(port, "/api/chats/" + id + "/send", json{{"message", "сделай"}}.dump());
  }
  std::string marker = unique_seconds();
};

// Five runs, each timed from the cancel to the moment no process of the job is left; the
// times are printed for the record and each stays within a second.
TEST_F(ClientJobStop, ACancelEndsEveryProcessOfTheJobWithinASecond) {
  ASSERT_TRUE(wait_clients(3));
  const std::string id = new_chat();
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    auto reader = run_turn(id, sleeper_command());
    ASSERT_TRUE(poll_until([&] { return processes_with(marker).size() >= 3; }, 30s)) << reader->body() << client->err();
    const auto cancelled_at = Clock::now();
    http_request(port, "POST", "/api/chats/" + id + "/cancel", "{}", {"Content-Type: application/json"});
    ASSERT_TRUE(poll_until([&] { return processes_with(marker).empty(); }, 10s)) << processes_with(marker).size();
    const auto took = Clock::now() - cancelled_at;
    std::printf("cancel run %d: no process of the job left after %lld ms\n", run,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 1s);
    ASSERT_TRUE(reader->wait_event("terminal", 10s)) << reader->body();
    const auto result = reader->last("tool_result");
    ASSERT_TRUE(result) << reader->body();
    EXPECT_EQ(result->data["ok"], false);
    EXPECT_NE(result->data["preview"].get<std::string>().find("cancelled"), std::string::npos) << result->data;
    fake.reset();
  }
}

// job_kill of a background command ends its processes on the client the same way.
TEST_F(ClientJobStop, AJobKillEndsTheBackgroundCommandsProcesses) {
  ASSERT_TRUE(wait_clients(3));
  chat_id = new_chat();
  const std::string start =
      tool_result("job_start", {{"tool", "run_command"}, {"args", {{"cmd", sleeper_command()}, {"kind", "bash"}}}});
  auto job = qyx::core::parse_json(start);
  ASSERT_TRUE(job && job->contains("job_id")) << start;
  ASSERT_TRUE(poll_until([&] { return processes_with(marker).size() >= 3; }, 30s)) << client->err();
  const auto killed_at = Clock::now();
  const std::string kill = tool_result("job_kill", {{"id", (*job)["job_id"]}});
  EXPECT_NE(kill.find("killed"), std::string::npos) << kill;
  ASSERT_TRUE(poll_until([&] { return processes_with(marker).empty(); }, 10s)) << processes_with(marker).size();
  EXPECT_LT(Clock::now() - killed_at, 5s);  // the kill's own turn included
}

// A cancel after the job has ended touches nothing it left behind, and the client runs the
// next command as before.
TEST_F(ClientJobStop, ACancelAfterTheJobEndedIsANoOp) {
  ASSERT_TRUE(wait_clients(3));
  const std::string id = new_chat();
  const std::string left = "sleep " + marker + "9 >/dev/null 2>&1 & echo started";
  auto reader = run_turn(id, left);
  ASSERT_TRUE(reader->wait_event("done", 60s)) << reader->body();
  EXPECT_NE(tool_message("call_1").find("started"), std::string::npos) << tool_message("call_1");
  fake.reset();
  ASSERT_EQ(processes_with(marker).size(), 1u);
  auto cancel = http_request(port, "POST", "/api/chats/" + id + "/cancel", "{}", {"Content-Type: application/json"});
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  chat_id = id;
  const std::string next = tool_result("run_command", {{"cmd", "printf again"}, {"kind", "cmd"}});
  EXPECT_NE(next.find("\"stdout\":\"again\""), std::string::npos) << next;
  EXPECT_EQ(processes_with(marker).size(), 1u);
}

// A client stopped by SIGTERM ends cleanly; a turn that reads a file hears within seconds that
// no client is connected, and a client started again is used by the next turn at once.
TEST_F(ClientJobStop, AStoppedClientIsNoticedAndANewOneUsedAtOnce) {
  ASSERT_TRUE(wait_clients(3));
  const fs::path file = project / "notes.txt";
  write_text(file, "первая\n");
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    ::kill(client->child().pid(), SIGTERM);
    ASSERT_TRUE(client->child().wait_for(20s)) << client->err();
    const auto sent = Clock::now();
    const std::string read = tool_result("read_file", {{"path", file.string()}}, "привет");
    const auto took = Clock::now() - sent;
    std::printf("lost client run %d: failed tool result after %lld ms\n", run,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 15s);
    EXPECT_NE(read.find("нет подключённого клиента"), std::string::npos) << read;

    client = ClientProcess::start(t / "client", "http://127.0.0.1:" + std::to_string(port), client_env, client_bin());
    ASSERT_TRUE(client && client->wait_ready()) << (client ? client->err() : "");
    ASSERT_TRUE(wait_clients(3)) << clients().dump();
    const auto asked = Clock::now();
    const std::string again = tool_result("read_file", {{"path", file.string()}}, "привет");
    EXPECT_NE(again.find("первая"), std::string::npos) << again;
    EXPECT_LT(Clock::now() - asked, 10s);
  }
}

// A client stopped while it runs the turn's command: no poll of it is open then, and still the
// turn hears within seconds that no client is connected.
TEST_F(ClientJobStop, AClientStoppedMidJobIsNoticedInSeconds) {
  ASSERT_TRUE(wait_clients(3));
  chat_id = new_chat();
  auto reader = run_turn(chat_id, "sleep " + marker + "5");
  ASSERT_TRUE(poll_until([&] { return processes_with(marker).size() == 1; }, 30s)) << reader->body();
  ::kill(client->child().pid(), SIGTERM);
  ASSERT_TRUE(client->child().wait_for(20s)) << client->err();
  const auto stopped = Clock::now();
  ASSERT_TRUE(reader->wait_event("done", 60s)) << reader->body();
  std::printf("client stopped mid-job: failed tool result after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()));
  EXPECT_LT(Clock::now() - stopped, 15s);
  EXPECT_NE(tool_message("call_1").find("нет подключённого клиента"), std::string::npos) << tool_message("call_1");
}

// A line of the process table: pid, parent, group, session, name and command line.
std::string process_line(pid_t pid) {
  // Read as processes_with reads: a process that ends meanwhile reads as nothing.
  const std::string stat = qyx::core::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  const std::string name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session);
  std::string cmdline = qyx::core::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  char head[96];
  std::snprintf(head, sizeof head, "%7d %7d %7d %7d %c %-15s ", pid, ppid, pgrp, session, state, name.c_str());
  return head + cmdline.substr(0, 90);
}

// A client killed (SIGKILL) or stopped (SIGTERM) while its job runs a command that sleeps and
// then writes a file, with one process in the background and one in a session of its own:
// within 2 s of the client's end no process it started is left (its guards included), and the
// file is never written. The process tables before and after are printed for the record.
TEST_F(ClientJobStop, EveryProcessOfAJobEndsWithTheClientHoweverItEnds) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    ASSERT_TRUE(wait_clients(3)) << clients().dump();
    const fs::path written = project / ("f" + std::to_string(sig));
    const std::string id = new_chat();
    auto reader = run_turn(id, "setsid sleep " + marker + "2 & sleep " + marker + "3 & sleep " + marker +
                                   "1; echo SLEPT > '" + written.string() + "'");
    ASSERT_TRUE(poll_until([&] { return processes_with(marker).size() >= 3; }, 30s)) << reader->body() << client->err();
    // Everything the client runs inherits its environment, its guards too.
    const std::string mark = "QYX_CLIENT_DATA_DIR=" + (t / "client" / "client_data").string();
    const auto table = [&](const char* title) {
      std::printf("%s\n%7s %7s %7s %7s %c %-15s %s\n", title, "PID", "PPID", "PGID", "SID", 'S', "NAME", "COMMAND");
      for (const auto& p : qyx::proc::processes_with_env(mark)) std::printf("%s\n", process_line(p.pid).c_str());
    };
    table(sig == SIGKILL ? "before kill -9 of the client:" : "before kill -TERM of the client:");
    ::kill(client->child().pid(), sig);
    ASSERT_TRUE(client->child().wait_for(20s)) << client->err();
    const auto ended = Clock::now();
    const bool gone = poll_until([&] { return processes_with(marker).empty() && qyx::proc::processes_with_env(mark).empty(); }, 10s);
    const auto took = Clock::now() - ended;
    table("after the client's end:");
    ASSERT_TRUE(gone);
    std::printf("signal %d: no process of the client left %lld ms after its end\n", sig,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(fs::exists(written));
    reader.reset();
    fake.reset();
    client = ClientProcess::start(t / "client", "http://127.0.0.1:" + std::to_string(port), client_env, client_bin());
    ASSERT_TRUE(client && client->wait_ready()) << (client ? client->err() : "");
  }
}

// The same with the client's window open on a screen: its web view's helper processes are
// children of the client too.
struct ClientJobStopWindow : ClientJobStop {
  ClientJobStopWindow() { client_env["DISPLAY"] = screen.display(); }
  VirtualScreen screen;
};

TEST_F(ClientJobStopWindow, AStoppedClientWithAWindowIsNoticedInSeconds) {
  if (!VirtualScreen::have({"Xvfb"})) GTEST_SKIP() << "Xvfb missing";
  ASSERT_TRUE(screen.ok());
  ASSERT_TRUE(wait_clients(3));
  const fs::path file = project / "notes.txt";
  write_text(file, "первая\n");
  ::kill(client->child().pid(), SIGTERM);
  ASSERT_TRUE(client->child().wait_for(20s)) << client->err();
  const auto sent = Clock::now();
  const std::string read = tool_result("read_file", {{"path", file.string()}}, "привет");
  std::printf("lost windowed client: failed tool result after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
  EXPECT_LT(Clock::now() - sent, 15s);
  EXPECT_NE(read.find("нет подключённого клиента"), std::string::npos) << read;
}

// A tree whose matches write several times the client's output cap: a search of two words
// finds their common lines, and a search whose output was cut says it is a part.
TEST_F(ClientJobStop, ASearchPastTheOutputCapFindsItsLinesOrSaysItIsAPart) {
  ASSERT_TRUE(wait_clients(3));
  const fs::path tree = project / "tree";
  std::string common;
  for (int i = 0; i < 400; ++i) common += "alpha filler line " + std::to_string(i) + "\n";
  for (int f = 0; f < 300; ++f) write_text(tree / ("f" + std::to_string(f) + ".txt"), common);
  write_text(tree / "zz_last.txt", common + "alpha and beta together\n");
  const auto search = [&](const std::string& query) {
    auto r = http_request(port, "POST", "/api/code/search",
                          json{{"project", tree.string()}, {"query", query}, {"limit", 50}}.dump(),
                          {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.body;
    return qyx::core::parse_json(r.body).value_or(json());
  };
  const json both = search("alpha beta");
  ASSERT_EQ(both["ok"], true) << both.dump();
  ASSERT_EQ(both["count"], 1) << both.dump();
  EXPECT_EQ(both["results"][0]["text"], "alpha and beta together");
  EXPECT_EQ(both["truncated"], false);

  const json many = search("alpha");
  ASSERT_EQ(many["ok"], true) << many.dump();
  EXPECT_EQ(many["count"], 50);
  EXPECT_EQ(many["truncated"], true);
  EXPECT_EQ(many["partial"], true) << many.dump();

}

}  // namespace
