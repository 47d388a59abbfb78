// The real client beside the real server: its three pollers in the hub's registry, and chat
// turns whose tool calls the server hands to the client through the hub.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include "common/core/json_read.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/sse_reader.hpp"
#include "tests/fixtures/client_process.hpp"
#include "tests/e2e/client_hub_fixture.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/virtual_screen.hpp"

using namespace qyx::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fc = qyx::testing::fake_chat;

namespace {

const json kSixTools = {"local_exec", "local_tool", "local_fs", "local_mcp_catalog", "local_mcp_call", "local_cancel"};

struct ClientHub : ClientHubFixture {};

TEST_F(ClientHub, ThreePollersStayRegisteredWithTheirTools) {
  ASSERT_TRUE(wait_clients(3)) << clients().dump() << client->err();
  const std::string pid = std::to_string(client->child().pid());
  std::set<std::string> ids;
  for (const auto& c : clients()) {
    ids.insert(c[0].get<std::string>());
    EXPECT_EQ(c[1], kSixTools);
  }
  for (int i = 0; i < 3; ++i) {
    bool listed = false;
    for (const auto& id : ids) listed |= id.ends_with("-" + pid + "-" + std::to_string(i));
    EXPECT_TRUE(listed) << i << " " << clients().dump();
  }
  std::this_thread::sleep_until(started + 70s);
  EXPECT_EQ(clients().size(), 3u) << clients().dump();
}

// The model's command tool reaches the client as a local_exec job.
TEST_F(ClientHub, ACommandRunsOnTheClient) {
  ASSERT_TRUE(wait_clients(3));
  for (const char* tool : {"run_command", "local_exec"}) {
    const std::string result = tool_result(tool, {{"cmd", "printf hi"}, {"kind", "cmd"}});
    auto v = qyx::core::parse_json(result);
    ASSERT_TRUE(v && v->is_object()) << tool << ": " << result;
    EXPECT_EQ((*v)["stdout"], "hi") << tool << ": " << result;
  }
}

// The client's file actions answer through the hub: a background job, then the model's read.
TEST_F(ClientHub, ABackgroundFileJobShowsTheClientsAnswer) {
  ASSERT_TRUE(wait_clients(3));
  const fs::path file = project / "notes.txt";
  write_text(file, "первая\n");
  const std::string start =
      tool_result("job_start", {{"tool", "local_fs"}, {"args", {{"action", "stat"}, {"path", file.string()}}}});
  auto job = qyx::core::parse_json(start);
  ASSERT_TRUE(job && job->contains("job_id")) << start;
  const std::string output = tool_result("job_output", {{"id", (*job)["job_id"]}, {"wait_ms", 10000}});
  auto reply = qyx::core::parse_json(output);
  ASSERT_TRUE(reply && reply->is_object() && (*reply)["output"].is_string()) << output;
  EXPECT_NE((*reply)["output"].get<std::string>().find("\"exists\":true"), std::string::npos) << output;
}

TEST_F(ClientHub, ReadFileGetsTheClientsNumberedText) {
  ASSERT_TRUE(wait_clients(3));
  const fs::path file = project / "notes.txt";
  write_text(file, "первая\nвторая\n");
  const std::string read = tool_result("read_file", {{"path", file.string()}});
  EXPECT_NE(read.find("первая"), std::string::npos) << read;
  EXPECT_NE(read.find("2"), std::string::npos) << read;
}

// A cancel while the client runs the model's command ends the turn at once.
TEST_F(ClientHub, ACancelDuringACommandOnTheClientEndsTheTurnAtOnce) {
  ASSERT_TRUE(wait_clients(3));
  auto created = http_request(port, "POST", "/api/chats", json{{"title", "t"}, {"project_path", project.string()}}.dump(),
                              {"Content-Type: application/json"});
  chat_id = json::parse(created.body)["id"];
  const fs::path mark = project / "started";
  const json args = {{"cmd", "touch '" + mark.string() + "'; sleep 30"}, {"kind", "cmd"}};
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::tool(0, "call_1", "run_command", args.dump()), fc::done()}), fc::answer({"x"})}));
  SseReader reader(port, "/api/chats/" + chat_id + "/send", json{{"message", "сделай"}}.dump());
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(mark) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(mark)) << reader.body();
  const auto cancelled_at = std::chrono::steady_clock::now();
  http_request(port, "POST", "/api/chats/" + chat_id + "/cancel", "{}", {"Content-Type: application/json"});
  ASSERT_TRUE(reader.wait_event("terminal", 2s)) << reader.body();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  EXPECT_EQ(reader.last("terminal")->data["reason"], "ui");
}

}  // namespace

// A client killed outright: its pollers' connections close, and within seconds the hub no
// longer lists them and a file read answers that no client is connected.
TEST_F(ClientHub, AKilledClientIsNoticedInSeconds) {
  ASSERT_TRUE(wait_clients(3));
  const fs::path file = project / "notes.txt";
  write_text(file, "первая\n");
  client->child().kill_tree(SIGKILL);
  ASSERT_TRUE(client->child().wait_for(20s));
  const auto killed = std::chrono::steady_clock::now();
  // A greeting plans a simple turn, which asks the client for nothing before the read: the
  // read is dispatched while the killed pollers are still listed.
  const std::string read = tool_result("read_file", {{"path", file.string()}}, "привет");
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  EXPECT_NE(read.find("нет подключённого клиента"), std::string::npos) << read;
  EXPECT_EQ(clients(), json::array());
}

// The model moves a spec, then validates it in the next round (calls of one round run at once,
// so a validation in the same round could read the status before the move wrote it); both
// results reach the model.
TEST_F(ClientHub, TheModelMovesASpecAndThenValidatesIt) {
  fs::create_directories(project / ".qyx" / "spec" / "login");
  { std::ofstream(project / ".qyx" / "spec" / "login" / "spec.md") << "# Login\n- [ ] AC1\n"; }
  auto created = http_request(port, "POST", "/api/chats", json{{"title", "t"}, {"project_path", project.string()}}.dump(),
                              {"Content-Type: application/json"});
  const std::string id = json::parse(created.body)["id"];
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::tool(0, "call_m", "spec_move", R"({"spec_id":"Login","to_status":"done"})"),
                                         fc::done()}),
                             fc::stream({fc::tool(0, "call_v", "spec_validate", R"({"name":"login"})"), fc::done()}),
                             fc::answer({"готово"})}));
  SseReader reader(port, "/api/chats/" + id + "/send", json{{"message", "переведи"}}.dump());
  ASSERT_TRUE(reader.wait_event("done", 60s)) << reader.body();
  std::map<std::string, json> results;
  for (const auto& r : fake.requests())
    if (r["path"].get<std::string>().ends_with("/chat/completions"))
      for (const auto& m : r["json"]["messages"])
        if (m["role"] == "tool" && m["content"].is_string())
          results[m.value("tool_call_id", "")] = qyx::core::parse_json(m["content"].get<std::string>()).value_or(json());
  EXPECT_EQ(results["call_m"],
            (json{{"ok", true}, {"phase", "converged"}, {"slug", "Login"}, {"status", "done"}, {"system", "native"}}));
  EXPECT_EQ(results["call_v"]["errors"], json::array({"нет tasks"}));
  EXPECT_EQ(results["call_v"]["spec"]["status"], "done");
}

// POST /api/spec/converge runs its command on the real client in the project folder.
TEST_F(ClientHub, ConvergeRunsItsCommandOnTheClient) {
  ASSERT_TRUE(wait_clients(3));
  const fs::path spec = project / ".qyx" / "spec" / "ready";
  fs::create_directories(spec);
  { std::ofstream(spec / "spec.md") << "# Ready\n- [x] AC1\n"; }
  { std::ofstream(spec / "plan.md") << "# Plan\n"; }
  const json body{{"project", project.string()}, {"slug", "ready"}, {"commands", {"printf ran > proof.txt", "exit 4"}}};
  auto r = http_request(port, "POST", "/api/spec/converge", body.dump(), {"Content-Type: application/json"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["verdict"], "partial");
  std::ifstream proof(project / "proof.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(proof), {}), "ran");
  std::ifstream report(spec / "converge.md");
  const std::string text(std::istreambuf_iterator<char>(report), {});
  EXPECT_NE(text.find("- printf ran > proof.txt: code=0 ok=true\n- exit 4: code=4 ok=false\n"), std::string::npos) << text;
}

// A tool of an MCP server the client runs: the model's call goes through the hub to the client,
// which starts server-everything over stdio and hands its answer back.
TEST_F(ClientHub, AClientMcpToolAnswersTheModel) {
  ASSERT_TRUE(wait_clients(3));
  const fs::path script = fs::path(client_bin()).parent_path().parent_path() /
                          "npm/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  write_text(t / "client/client_data/mcp_servers.json",
             json::array({{{"name", "everything"}, {"command", "node"}, {"args", {script.string(), "stdio"}}}}).dump(2));
  const std::string result = tool_result("mcp_everything__echo", {{"message", "hi"}});
  EXPECT_NE(result.find("Echo: hi"), std::string::npos) << result;
}

// The client on a screen of its own, the sandbox on: the model's screenshot with a relative
// path is written by the client into the chat's project and shown in the chat; a path that
// leaves the project is refused and nothing is written.
struct ClientHubScreen : ClientHubFixture {
  ClientHubScreen() {
    server_env["QYX_SANDBOX"] = "1";
    client_env["DISPLAY"] = screen.display();
  }
  VirtualScreen screen;
};

TEST_F(ClientHubScreen, AScreenshotLandsInTheChatsProjectAndIsShown) {
  if (!VirtualScreen::have({"Xvfb", "xsetroot", "convert"})) GTEST_SKIP() << "Xvfb, x11-xserver-utils or ImageMagick missing";
  ASSERT_TRUE(screen.ok());
  ASSERT_TRUE(wait_clients(3));
  screen.run("xsetroot -solid '#00ff00'");
  auto created = http_request(port, "POST", "/api/chats", json{{"title", "t"}, {"project_path", project.string()}}.dump(),
                              {"Content-Type: application/json"});
  chat_id = json::parse(created.body)["id"];
  const json args = {{"path", "shots/desk.png"}, {"format", "png"}};
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::tool(0, "call_1", "take_screenshot", args.dump()), fc::done()}), fc::answer({"вижу"})}));
  SseReader reader(port, "/api/chats/" + chat_id + "/send", json{{"message", "сделай снимок экрана"}}.dump());
  ASSERT_TRUE(reader.wait_event("done", 90s)) << reader.body();

  const fs::path file = project / "shots" / "desk.png";
  ASSERT_TRUE(fs::exists(file)) << reader.body() << client->err();
  const std::string bytes = read_text(file);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The bottom right corner is the root, clear of the client's own window.
  EXPECT_EQ(command_output("convert '" + file.string() + "' -format '%w %h %[pixel:p{1915,1075}]' info:"),
            "1920 1080 srgba(0,255,0,1)");
  auto result = qyx::core::parse_json(tool_message("call_1"));
  ASSERT_TRUE(result && result->is_object()) << reader.body();
  EXPECT_EQ((*result)["ok"], true);
  EXPECT_EQ((*result)["path"], (project / "shots/desk.png").string());
  EXPECT_EQ((*result)["width"], 1920);
  EXPECT_EQ((*result)["method"], "screen");
  // Shown: the chat's picture is the written file.
  auto shown = reader.last("chat_image");
  ASSERT_TRUE(shown && shown->data["url"].is_string()) << reader.body();
  auto image = http_request(port, "GET", shown->data["url"].get<std::string>());
  EXPECT_EQ(image.status, 200);
  EXPECT_TRUE(image.body == bytes);
  fake.reset();

  const std::string refused = tool_result("take_screenshot", {{"path", "../escape.png"}});
  EXPECT_NE(refused.find("sandbox: путь вне проекта"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(t / "escape.png"));
  for (const auto& e : fs::directory_iterator(t / "client" / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("qyx_shot_")) << e.path();
}
