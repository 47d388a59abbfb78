// Two real clients of one server, each with a home and settings of its own: a turn sent from
// one client's page runs its commands and MCP calls in that client, every time; a turn sent
// through the API runs in a client of the server's machine; a turn whose client stopped hears
// that no client is connected. The table of which client ran each job is printed.
#include <gtest/gtest.h>

#include <csignal>

#include "common/core/json_read.hpp"
#include "tests/e2e/client_hub_fixture.hpp"

using namespace qyx::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fc = qyx::testing::fake_chat;

namespace {

struct TwoClients : ClientHubFixture {
  void SetUp() override {
    const fs::path script = fs::path(client_bin()).parent_path().parent_path() /
                            "npm/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    // Only the first client has the MCP server.
    write_text(t / "client/client_data/mcp_servers.json",
               json::array({{{"name", "everything"}, {"command", "node"}, {"args", {script.string(), "stdio"}}}}).dump(2));
    write_text(t / "client_b/client_data/mcp_servers.json", "[]");
    ClientHubFixture::SetUp();
    other = ClientProcess::start(t / "client_b", "http://127.0.0.1:" + std::to_string(port), client_env, client_bin());
    ASSERT_TRUE(other && other->wait_ready()) << (other ? other->err() : "");
    ASSERT_TRUE(wait_clients(6)) << clients().dump();
  }

  // One turn whose model calls `tool` with `args`, sent (or resumed, with `call` "resume") with
  // the page headers of `client` (none when empty); the tool message the model was given.
  std::string turn(const std::string& client, const std::string& tool, const json& args, const std::string& call = "send") {
    if (chat_id.empty()) {
      auto created = http_request(port, "POST", "/api/chats", json{{"title", "t"}, {"project_path", project.string()}}.dump(),
                                  {"Content-Type: application/json"});
      chat_id = json::parse(created.body)["id"];
    }
    EXPECT_TRUE(fake.set_chat({fc::stream({fc::tool(0, "call_1", tool, args.dump()), fc::done()}), fc::answer({"готово"})}));
    std::vector<std::string> headers;
    if (!client.empty()) headers = {"X-QYX-Client: " + client, "X-QYX-Client-Name: " + client};
    SseReader reader(port, "/api/chats/" + chat_id + "/" + call,
                     call == "send" ? json{{"message", "сделай"}}.dump() : std::string("{}"), headers);
    EXPECT_TRUE(reader.wait_event("done", 60s)) << reader.body();
    const std::string found = tool_message("call_1");
    fake.reset();
    return found;
  }

  // Whose home the command saw: "A", "B", or the answer itself.
  std::string ran_in(const std::string& answer) const {
    if (answer.find("HOME=" + (t / "client" / "userhome").string() + "\\n") != std::string::npos) return "A";
    if (answer.find("HOME=" + (t / "client_b" / "userhome").string() + "\\n") != std::string::npos) return "B";
    return answer;
  }

  // A turn of `client`'s page that is cancelled while its answer streams: one to resume.
  void cancelled_turn(const std::string& client) {
    ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("частичный "), fc::pause(30), fc::content("хвост"), fc::done()})}));
    SseReader r(port, "/api/chats/" + chat_id + "/send", json{{"message", "подожди"}}.dump(), {"X-QYX-Client: " + client});
    ASSERT_TRUE(r.wait_event("text", 60s)) << r.body();
    EXPECT_EQ(http_request(port, "POST", "/api/chats/" + chat_id + "/cancel", "{}", {"Content-Type: application/json"}).status, 200);
    ASSERT_TRUE(r.wait_event("terminal", 30s)) << r.body();
    ASSERT_TRUE(poll_until([&] {
      auto v = qyx::core::parse_json(http_request(port, "GET", "/api/chats/" + chat_id + "/meta").body);
      return v && !v->value("active", true);
    }, 30s));
    fake.reset();
  }

  std::unique_ptr<ClientProcess> other;
};

TEST_F(TwoClients, EachPageGetsItsOwnClientAndTheApiAClientOfThisMachine) {
  const std::string a = client->page_id(), b = other->page_id();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_NE(a, b);
  std::printf("%-26s %-6s %s\n", "turn sent with", "try", "job ran in");
  const json home = {{"cmd", "echo HOME=$HOME"}, {"kind", "bash"}};
  for (const auto& [header, want] : std::vector<std::pair<std::string, std::string>>{{a, "A"}, {b, "B"}, {a, "A"}}) {
    for (int i = 1; i <= 4; ++i) {
      const std::string where = ran_in(turn(header, "run_command", home));
      std::printf("%-26s %-6d %s\n", ("client " + want + " (" + header + ")").c_str(), i, where.c_str());
      EXPECT_EQ(where, want) << header << " try " << i;
    }
  }
  // Through the API: either client, both being on this machine.
  for (int i = 1; i <= 2; ++i) {
    const std::string where = ran_in(turn("", "run_command", home));
    std::printf("%-26s %-6d %s\n", "no client (API)", i, where.c_str());
    EXPECT_TRUE(where == "A" || where == "B") << where;
  }

  // The MCP server exists only in A's settings: A's page reaches it, B's page hears B's answer.
  const json echo = {{"message", "hi"}};
  for (int i = 1; i <= 2; ++i) {
    const std::string from_a = turn(a, "mcp_everything__echo", echo);
    EXPECT_NE(from_a.find("Echo: hi"), std::string::npos) << from_a;
    const std::string from_b = turn(b, "mcp_everything__echo", echo);
    EXPECT_EQ(from_b.find("Echo: hi"), std::string::npos) << from_b;
    EXPECT_NE(from_b.find("not found"), std::string::npos) << from_b;
    std::printf("mcp_everything__echo try %d: A answers %s; B answers %s\n", i, from_a.substr(0, 60).c_str(),
                from_b.substr(0, 60).c_str());
  }

  // A resume through the API keeps the client of the turn; a resume from a page takes that page's.
  for (const auto& [resumer, want] : std::vector<std::pair<std::string, std::string>>{{"", "B"}, {a, "A"}}) {
    cancelled_turn(b);
    const std::string where = ran_in(turn(resumer, "run_command", home, "resume"));
    std::printf("%-26s %-6d %s\n", resumer.empty() ? "resume of B's turn (API)" : "resume of B's turn by A", 1, where.c_str());
    EXPECT_EQ(where, want) << resumer;
  }

  // B stops: its page's turn hears that no client is connected, and A runs nothing of it.
  ::kill(other->child().pid(), SIGTERM);
  ASSERT_TRUE(other->child().wait_for(20s)) << other->err();
  const auto sent = std::chrono::steady_clock::now();
  const std::string gone = turn(b, "run_command", home);
  std::printf("%-26s %-6d %s\n", "client B (stopped)", 1, gone.substr(0, 80).c_str());
  EXPECT_NE(gone.find("нет подключённого клиента"), std::string::npos) << gone;
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s);
  EXPECT_EQ(ran_in(turn(a, "run_command", home)), "A");
}

}  // namespace
