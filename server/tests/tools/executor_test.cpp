// The executor frame as the desktop client sees it: the arguments a job arrives with after
// normalisation and preparation, the refusals before any job, MCP names, and the file, git and
// sandbox rules, on the scripted hub (real git in a temporary repository where it matters).
#include <filesystem>

#include "agent/tool_call_runner.hpp"
#include "common/core/json_read.hpp"
#include "hub/client_hub.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tools/file_git_tools.hpp"
#include "tests/fixtures/command_output.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::ToolExec;

// Each row pairs a raw argument string with the job arguments it must become. "20" turns into 20
// and "TRUE" into true, but "abc" stays text; a path loses its outer blanks and both layers of
// quotes; "[1,2]" is parsed while the broken "[oops" is kept. Blank input means an empty object,
// and an object wrapped in a JSON string is unwrapped. content, text and cmd stay strings even
// when they look like JSON, and in a list "true" is converted while "7" is not.
TEST_F(ToolExec, ArgumentsReachTheClientNormalised) {
  struct Case {
    std::string args;
    json job;
  } cases[] = {
      {R"({"limit":"20","width":"2.5","count":"abc","enabled":"TRUE"})",
       {{"limit", 20}, {"width", 2.5}, {"count", "abc"}, {"enabled", true}}},
      {R"({"path":"  \"'/p/a b'\"  "})", {{"path", "/p/a b"}}},
      {R"({"items":"[1,2]"})", {{"items", {1, 2}}}},
      {R"({"items":"[oops"})", {{"items", "[oops"}}},
      {"", json::object()},
      {"   ", json::object()},
      {R"("{\"a\":1}")", {{"a", 1}}},
      {R"({"content":"true","text":"{\"a\":1}","cmd":"[x]"})", {{"content", "true"}, {"text", "{\"a\":1}"}, {"cmd", "[x]"}}},
      {R"({"nested":{"wait_ms":"+5","flag":" false "},"list":["true","7"]})",
       {{"nested", {{"wait_ms", 5}, {"flag", false}}}, {"list", {true, "7"}}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call_text("foo_bar", c.args)) << c.args;
    auto job = last_job();
    EXPECT_EQ(job.kind, "foo_bar");
    EXPECT_EQ(job.args, c.job) << c.args;
    // The limit is the same for every row; the nested wait_ms of the last one does not change it.
    EXPECT_EQ(job.limit_secs, 900u);
  }
}

// The order matters: every refused call comes before the check that the hub saw no job, and the
// accepted commands follow it.
TEST_F(ToolExec, RefusalsBeforeAnyJob) {
  // The expected text is built from the parser's own error, so a change in the parser's wording
  // does not break this test.
  auto bad = call_text("foo", "{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad arguments json: " + core::parse_json("{").error().text);
  for (const char* name : {"web_placeholder", "plugin_x__web_placeholder"}) {
    auto r = call(name, json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown tool '" + std::string(name) + "'; используй http_request или web_search");
  }
  // The word start is caught in any of these letter cases, at the beginning of the line or after &
  // and &&, with or without a blank between them. "restart x" below holds the same letters inside
  // another word and must pass.
  for (const char* cmd : {"START notepad", "cd x && start y", "a &&start y", "a & start y"}) {
    auto r = call("local_exec", {{"cmd", cmd}});
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error(), kGuiStartRefusal);
  }
  EXPECT_EQ(hub->jobs().size(), 0u);
  EXPECT_TRUE(call("local_exec", {{"cmd", "restart x"}}));
  EXPECT_TRUE(call("run_command", {{"cmd", "systemctl restart x"}}));
  // Adding the two counts leaves open under which of the two kinds run_command travels; what
  // matters is that both commands were sent.
  EXPECT_EQ(hub->count("local_exec") + hub->count("run_command"), 2u);
  auto pm = call("plugin_manager", json::object());
  ASSERT_FALSE(pm);
  EXPECT_FALSE(pm.error().empty());
}

// With a project open, a command without a cwd runs in the project folder, written without its
// trailing slash, and a timeout above 120000 ms is cut to that. A cwd or a smaller timeout given
// by the caller is kept.
TEST_F(ToolExec, ClientJobPreparation) {
  ctx.project_path = "/p/";
  ASSERT_TRUE(call("local_exec", {{"cmd", "ls"}, {"timeout_ms", 900000}}));
  EXPECT_EQ(last_job().args, (json{{"cmd", "ls"}, {"cwd", "/p"}, {"timeout_ms", 120000}}));
  ASSERT_TRUE(call("local_exec", {{"cmd", "ls"}, {"cwd", "/q"}, {"timeout_ms", 1000}}));
  EXPECT_EQ(last_job().args, (json{{"cmd", "ls"}, {"cwd", "/q"}, {"timeout_ms", 1000}}));
  {
    // The environment can lower the ceiling, but not below 5000 ms: 1000 is raised to 5000, and
    // the 900000 asked for is then cut to it. Calls have already run with the default ceiling
    // here, so the value must not be remembered from the first call.
    ScopedEnv low("QYX_LOCAL_EXEC_MAX_TIMEOUT", "1000");
    ASSERT_TRUE(call("local_exec", {{"cmd", "ls"}, {"timeout_ms", 900000}}));
    EXPECT_EQ(last_job().args["timeout_ms"], 5000);
  }
  // Only the first path is relative and gets the project folder in front. A leading slash, a
  // leading backslash and a drive letter each mark a path as absolute, whatever system the server
  // runs on.
  for (auto [given, sent] : {std::pair{"src/a", "/p/src/a"}, {"/abs", "/abs"}, {"\\x", "\\x"}, {"C:/x", "C:/x"}}) {
    ASSERT_TRUE(call("local_fs", {{"action", "read"}, {"path", given}}));
    EXPECT_EQ(last_job().args["path"], sent) << given;
  }
  // Without a project there is no folder to fill in and no ceiling either: the 900000 ms pass
  // through unchanged.
  ctx.project_path = "";
  ASSERT_TRUE(call("local_exec", {{"cmd", "ls"}, {"timeout_ms", 900000}}));
  EXPECT_EQ(last_job().args, (json{{"cmd", "ls"}, {"timeout_ms", 900000}}));
}

// An MCP name is split at the first double underscore after the prefix, so mcp_a__b__c means
// server a and tool b__c. The arguments travel nested under their own key and are not prepared:
// src/a stays relative although a project is open.
TEST_F(ToolExec, McpNamesAndUnknownNames) {
  ASSERT_TRUE(call("mcp_files__read", {{"path", "src/a"}}));
  EXPECT_EQ(last_job().kind, "local_mcp_call");
  EXPECT_EQ(last_job().args, (json{{"arguments", {{"path", "src/a"}}}, {"server", "files"}, {"tool", "read"}}));
  ASSERT_TRUE(call("mcp_a__b__c", json::object()));
  EXPECT_EQ(last_job().args["server"], "a");
  EXPECT_EQ(last_job().args["tool"], "b__c");
  // Without a double underscore there is no tool part, so the call is refused instead of being
  // sent as an unknown tool.
  auto bad = call("mcp_files", json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad mcp tool name");
  hub->answer("foo_bar", json{{"x", 1}});
  EXPECT_EQ(call("foo_bar", json::object()).value(), (json{{"x", 1}}));

  hub->fail("foo_bar", "клиент отключён");
  EXPECT_EQ(call("foo_bar", json::object()).error(), "клиент отключён");
  // A context with no hub at all must give the ordinary error text, not follow the null pointer.
  ctx.hub = nullptr;
  EXPECT_EQ(call("foo_bar", json::object()).error(), hub::kNoClientText);
  // The real hub with no client connected says the same.
  ctx.hub = std::make_shared<hub::ClientHub>(std::make_shared<hub::ClientRegistry>());
  EXPECT_EQ(call("foo_bar", json::object()).error(), hub::kNoClientText);
}

// The second thread waits until the job has reached the hub before it raises the stop, so the stop
// lands during the wait for the client and not before the dispatch.
TEST_F(ToolExec, AStopRaisedWhileTheClientWorksEndsWithNothing) {
  hub->hold("slow");
  std::stop_source stop;
  std::thread t([&] {
    ASSERT_TRUE(hub->wait_count("slow", 1, std::chrono::seconds(10)));
    stop.request_stop();
  });
  // The outer value is empty here: a stopped call gives neither a result nor an error text.
  EXPECT_FALSE(exec.dispatch_tool_call("slow", "{}", ctx, stop.get_token()));
  t.join();
}

// read_file through the whole call: the pre-check answers for a missing file of the project.
TEST_F(ToolExec, ReadFileInTheProjectFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "src");
  // Seven files with similar names are one more than the six suggestions the answer may hold, so
  // the test also sees the cut. b.txt must not be among them.
  for (int i = 0; i < 7; ++i) testing::write_text(dir / ("src/old_a.txt" + std::to_string(i)), "x");
  testing::write_text(dir / "src/b.txt", "x");
  ctx.project_path = dir.path().string();
  auto exec_ptr = std::make_shared<Executor>(jobs);
  // The lambda captures ctx by reference and copies it into each task, so the project path cleared
  // further down takes effect on the next run.
  auto run = [&](const json& args) {
    agent::ToolCallTask task;
    task.call = {"call_1", "read_file", args.dump()};
    task.context = ctx;
    return agent::run_tool_call(std::move(task), exec_ptr).outcome;
  };

  // A missing file is a successful outcome whose object says ok false, with a hint and suggestions
  // relative to the project. A missing or blank path, by contrast, is a real error.
  auto missing = run({{"path", "src/a.txt"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["error"], "file not found");
  EXPECT_EQ((*missing)["hint"], "Если есть похожий путь — открой его; иначе уточни путь.");
  EXPECT_EQ((*missing)["ok"], false);
  EXPECT_EQ((*missing)["path"], "src/a.txt");
  ASSERT_EQ((*missing)["suggestions"].size(), 6u);
  for (const auto& s : (*missing)["suggestions"]) EXPECT_TRUE(s.get<std::string>().starts_with("src/old_a.txt")) << s;
  EXPECT_EQ(hub->jobs().size(), 0u);

  for (const json& args : {json::object(), json{{"path", "  "}}}) {
    auto r = run(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "read_file: нужен path");
  }
  EXPECT_EQ(hub->jobs().size(), 0u);

  // The file exists, so the pre-check lets the call through and the client gets the full path.
  ASSERT_TRUE(run({{"path", "src/b.txt"}}));
  EXPECT_EQ(last_job().kind, "local_fs");
  EXPECT_EQ(last_job().args, (json{{"action", "read"}, {"path", ctx.project_path + "/src/b.txt"}}));
  // With no project there is no folder to check against, so even the missing a.txt goes to the
  // client, with its path as given.
  ctx.project_path.clear();
  ASSERT_TRUE(run({{"path", "src/a.txt"}}));
  EXPECT_EQ(last_job().args, (json{{"action", "read"}, {"path", "src/a.txt"}}));
}

// A glob without a path searches ".", which is joined to the project folder without being tidied,
// hence "/p/.".
TEST_F(ToolExec, FileToolsSendTheirActionWord) {
  ASSERT_TRUE(call("glob", {{"pattern", "*.rs"}}));
  EXPECT_EQ(last_job().kind, "local_fs");
  EXPECT_EQ(last_job().args, (json{{"action", "glob"}, {"path", "/p/."}, {"pattern", "*.rs"}}));
  struct Case {
    const char* tool;
    const char* action;
    json rest;  // the other members the tool requires
  } cases[] = {{"grep", "grep", {{"pattern", "x"}}},
               {"write_file", "write", {{"content", ""}}},
               {"edit_file", "edit", {{"old", "a"}, {"new", ""}}},
               {"patch_file", "edit_range", {{"start_line", 1}, {"end_line", 1}, {"content", "c"}}}};
  // The caller's own action "x" must be overwritten by the word that belongs to the tool, while
  // the members in rest arrive unchanged. The empty strings among them count as given, so writing
  // an empty file or replacing text with nothing is not refused as a missing argument.
  for (const auto& c : cases) {
    json args = c.rest;
    args["action"] = "x";
    args["path"] = "a.txt";
    ASSERT_TRUE(call(c.tool, args));
    json sent = c.rest;
    sent["action"] = c.action;
    sent["path"] = "/p/a.txt";
    EXPECT_EQ(last_job().args, sent) << c.tool;
  }
}

// The rows pin the exact command line. The git_log limit is held between 1 and 50, with 15 when
// none is given, and the text "7" counts as a number.
TEST_F(ToolExec, GitCommandLines) {
  struct Case {
    // Quoting happens in two steps: double quotes inside a value become single ones, then the
    // whole value is put in single quotes for the shell. So a "b".txt turns into a 'b'.txt, and
    // each inner quote is then written as '\''.
    const char* tool;
    json args;
    // An empty checkpoint message is kept as empty, while a missing one is replaced by the word
    // checkpoint. A rollback also removes untracked files except .qyx, unless clean is false.
    std::string cmd;
  } cases[] = {
      {"git_log", {{"limit", 0}}, "git log --oneline -1"},
      {"git_log", {{"limit", 500}}, "git log --oneline -50"},
      {"git_log", json::object(), "git log --oneline -15"},
      {"git_log", {{"limit", "7"}}, "git log --oneline -7"},
      {"git_status", json::object(), "git status --short"},
      {"git_diff", json::object(), "git diff"},
      {"git_diff", {{"path", "a \"b\".txt"}}, "git diff -- 'a '\\''b'\\''.txt'"},
      {"git_rollback", {{"ref", "HEAD~1"}}, "git reset --hard 'HEAD~1' && git clean -fd -e .qyx"},
      {"git_rollback", {{"ref", "HEAD~1"}, {"clean", false}}, "git reset --hard 'HEAD~1'"},
      {"git_checkpoint", {{"message", ""}},
       std::string(tools::kStageWorkTree) + " && git -c user.name=qyx -c user.email=qyx@localhost commit -m 'checkpoint: ' --allow-empty && git rev-parse --short HEAD"},
      {"git_checkpoint", json::object(),
       std::string(tools::kStageWorkTree) + " && git -c user.name=qyx -c user.email=qyx@localhost commit -m 'checkpoint: checkpoint' --allow-empty && git rev-parse --short HEAD"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call(c.tool, c.args)) << c.tool;
    EXPECT_EQ(last_job().kind, "local_exec");
    EXPECT_EQ(last_job().args, (json{{"cmd", c.cmd}, {"cwd", "/p"}, {"kind", "cmd"}, {"timeout_ms", 120000}})) << c.tool;
  }
  // Invalid refs and missing messages are not git tools: the client gets the call as it is.
  for (const json& args : {json{{"ref", "HEAD;x"}}, json{{"ref", "a b"}}}) {
    // The semicolon and the blank never get into a command line: the ref stays plain data under
    // the tool's own name.
    ASSERT_TRUE(call("git_rollback", args));
    EXPECT_EQ(last_job().kind, "git_rollback");
    EXPECT_EQ(last_job().args, args);
  }
  // No ref and no message are refused before anything reaches the client.
  const auto sent = hub->jobs().size();
  EXPECT_EQ(call("git_rollback", {{"ref", ""}}).error(), "git_rollback: аргумент 'ref' пуст; ничего не выполнено");
  // A message of blanks counts as empty.
  EXPECT_EQ(call("git_commit", {{"message", "  "}}).error(), "git_commit: аргумент 'message' пуст; ничего не выполнено");
  EXPECT_EQ(hub->jobs().size(), sent);
}

TEST_F(ToolExec, GitCommitMessageStaysText) {
  testing::TempDir repo;
  ASSERT_EQ(testing::command_output("cd '" + repo.path().string() + "' && git init -q && echo ok"), "ok");
  testing::write_text(repo / "a.txt", "x");
  // From here the hub really runs the command lines it gets, so the quoting is judged by a shell
  // and not by comparing text.
  hub->run_commands(true);
  ctx.project_path = repo.path().string();
  // If the shell expanded the $( ) or the backticks, the touch commands would leave files in the
  // repository, which the checks below look for. Double quotes become single ones and the line
  // break becomes a blank; the rest of the message is kept to the letter.
  auto r = call("git_commit", {{"message", "say \"hi\"\nnext $(touch pwned) `touch pwned2` it's"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["code"], 0) << r->dump();
  EXPECT_FALSE(std::filesystem::exists(repo / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(repo / "pwned2"));
  EXPECT_EQ(testing::command_output("cd '" + repo.path().string() + "' && git log -1 --format=%s%n%an%n%ae"),
            "say 'hi' next $(touch pwned) `touch pwned2` it's\nqyx\nqyx@localhost");

  // b.txt is untracked, so the reset alone would leave it; it goes through the clean step. a.txt
  // was committed above and must survive.
  testing::write_text(repo / "b.txt", "y");
  ASSERT_TRUE(call("git_rollback", {{"ref", "HEAD"}}));
  EXPECT_FALSE(std::filesystem::exists(repo / "b.txt"));
  EXPECT_TRUE(std::filesystem::exists(repo / "a.txt"));
}

// A commit of the git tools carries the user's files, never a .qyx folder: not the project's
// own, not a nested project's, and not one that an earlier commit had tracked already.
TEST_F(ToolExec, GitCommitsNeverCarryTheQyxFolder) {
  testing::TempDir repo;
  const std::string cd = "cd '" + repo.path().string() + "' && ";
  // This file is committed first so that it is tracked. An ignore rule alone would not keep its
  // later change out of a commit, because git ignores only untracked files.
  testing::write_text(repo / "sub/.qyx/old.json", "1");
  ASSERT_EQ(testing::command_output(cd + "git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -q -m old && echo ok"), "ok");
  testing::write_text(repo / "a.txt", "x");
  testing::write_text(repo / "sub/b.txt", "y");
  testing::write_text(repo / ".qyx/aoci.json", "{}");
  testing::write_text(repo / ".qyx/aoci.shards/s1.json", "{}");
  testing::write_text(repo / "sub/.qyx/old.json", "2");
  testing::write_text(repo / "sub/.qyx/index.lock", "");
  hub->run_commands(true);
  // The project is a subfolder of the repository, yet a.txt from the root is expected in the
  // commit: staging covers the whole work tree.
  ctx.project_path = (repo / "sub").string();
  for (const char* tool : {"git_commit", "git_checkpoint"}) {
    auto r = call(tool, {{"message", "m"}});
    ASSERT_TRUE(r) << tool;
    EXPECT_EQ((*r)["code"], 0) << r->dump();
    // Each round leaves a new file for the next commit. git_commit.txt therefore shows up in the
    // checkpoint, and git_checkpoint.txt, written after the last commit, must not be listed.
    testing::write_text(repo / (std::string(tool) + ".txt"), "z");
  }
  // The two newest commits are the ones made by the tools. --name-only also lists deleted files,
  // so the tracked old.json must be neither updated nor removed by them.
  EXPECT_EQ(testing::command_output(cd + "git log -2 --name-only --format= | grep -v '^$' | sort"),
            "a.txt\ngit_commit.txt\nsub/b.txt");
}

TEST_F(ToolExec, SandboxKeepsJobsInsideTheProject) {
  ScopedEnv on("QYX_SANDBOX", "1");
  // The last path leaves x through the dots but still ends inside the project, so paths are judged
  // after the dots are resolved.
  for (const char* path : {"/p", "/p/src/a", "src/a", "/p/x/../y"}) {
    ASSERT_TRUE(call("read_file", {{"path", path}})) << path;
    EXPECT_EQ(last_job().kind, "local_fs");
    EXPECT_EQ(last_job().args["sandbox_root"], "/p");  // for the client's own check of real paths
  }
  const std::size_t before = hub->jobs().size();
  // The first path climbs out through the dots, the second only shares its first letters with /p,
  // and the third differs in case. A plain comparison of prefixes would let the first two through.
  for (const char* path : {"/p/../other/x", "/pother/x", "/P/x"}) {
    auto r = call("read_file", {{"path", path}});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), std::string("sandbox: путь вне проекта: ") + path);
    auto direct = call("local_fs", {{"action", "read"}, {"path", path}});
    ASSERT_FALSE(direct) << path;
    EXPECT_EQ(direct.error(), std::string("sandbox: путь вне проекта: ") + path);
  }
  // The arguments of the inner tool are checked before the job starts, so the refusal leaves no
  // record in the job registry either.
  auto started = call("job_start", {{"tool", "local_fs"}, {"args", {{"path", "/etc/passwd"}}}});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "sandbox: путь вне проекта: /etc/passwd");
  auto cwd = call("local_exec", {{"cmd", "ls"}, {"cwd", "/tmp"}});
  ASSERT_FALSE(cwd);
  EXPECT_EQ(cwd.error(), "sandbox: путь вне проекта: /tmp");
  EXPECT_EQ(hub->jobs().size(), before);
  EXPECT_TRUE(jobs->list().empty());

  // The value "true" does not switch the sandbox on as "1" does: the outside path is sent, and no
  // root is added for the client.
  ScopedEnv loose("QYX_SANDBOX", "true");
  EXPECT_TRUE(call("read_file", {{"path", "/pother/x"}}));
  EXPECT_FALSE(last_job().args.contains("sandbox_root"));
}

}  // namespace
}  // namespace qyx::tools
