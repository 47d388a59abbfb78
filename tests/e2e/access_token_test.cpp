// Peers of another machine for real, without leaving this one: each test runs again inside a
// network namespace of its own (unshare -rn), whose loopback also carries 10.9.9.1, so a
// connection to that address comes from it, a private address. The server listens on 0.0.0.0
// there, and only this machine gets in without its access token.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/client_process.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/sse_reader.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fc = qyx::testing::fake_chat;

namespace {

constexpr const char* kInner = "QYX_TEST_IN_OWN_NETNS";
constexpr const char* kPeer = "10.9.9.1";

enum class Where { Inside, RanInside, NoNamespace };

// Outside: runs this test again inside a namespace of its own and checks that it passed.
// Inside: brings loopback up with the private address on it.
Where own_netns() {
  if (std::getenv(kInner)) {
    EXPECT_EQ(std::system("ip link set lo up && ip addr add 10.9.9.1/32 dev lo"), 0);
    return Where::Inside;
  }
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) return Where::NoNamespace;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  qyx::proc::SpawnOptions o;
  o.argv = {"unshare", "-rn", fs::read_symlink("/proc/self/exe").string(),
            std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  auto env = qyx::proc::current_environment();
  env[kInner] = "1";
  o.env = std::move(env);
  auto child = qyx::proc::Child::spawn(o);
  EXPECT_TRUE(child.has_value());
  if (!child) return Where::RanInside;
  auto code = (*child)->wait_for(170s);
  EXPECT_EQ(code, std::optional<int>(0)) << (*child)->out() << (*child)->err();
  return Where::RanInside;
}

#define RUN_IN_OWN_NETNS()                                                                   \
  switch (own_netns()) {                                                                     \
    case Where::RanInside: return;                                                           \
    case Where::NoNamespace: GTEST_SKIP() << "no network namespace of our own (unshare -rn)"; \
    case Where::Inside: break;                                                               \
  }

// Every file under `root` but the token's own holds no trace of the token.
void expect_token_nowhere(const fs::path& root, const std::string& token, const std::vector<std::string>& outputs) {
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file() || e.path().filename() == "access_token") continue;
    ++files;
    EXPECT_EQ(read_text(e.path()).find(token), std::string::npos) << e.path();
  }
  EXPECT_GT(files, 0u);
  for (const auto& o : outputs) EXPECT_EQ(o.find(token), std::string::npos) << o;
}

struct NetAccess : ::testing::Test {
  // The server on all interfaces, its model the fake endpoint.
  void start_server() {
    ASSERT_TRUE(fake.ok()) << fake.error();
    auto env = isolated_env(t.path(), port);
    env["QYX_BIND"] = "0.0.0.0";
    fake.point_server_at(env);
    server = ServerProcess::start(env, {}, server_bin());
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
    token = std::string(qyx::core::trim(read_text(t / "h" / "data" / "access_token")));
    ASSERT_EQ(token.size(), 64u);
  }
  HttpReply from_peer(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                      const std::string& body = {}) {
    headers.push_back("Host: " + std::string(kPeer) + ":" + std::to_string(port));
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http_request(port, method, path, body, headers, kPeer);
  }
  std::string create_chat_locally() {
    auto r = http_request(port, "POST", "/api/chats", json{{"title", "t"}, {"project_path", project.string()}}.dump(),
                          {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["id"];
  }
  json clients() {
    auto v = qyx::core::parse_json(http_request(port, "GET", "/api/agent/clients").body);
    return v ? (*v)["clients"] : json();
  }

  TempDir t;
  int port = free_port();
  FakeLlm fake;
  std::unique_ptr<ServerProcess> server;
  std::string token;
  fs::path project = t / "proj";
};

}  // namespace

TEST_F(NetAccess, AnotherMachineNeedsTheTokenThisOneDoesNotAndForeignHostsAreRefused) {
  RUN_IN_OWN_NETNS();
  start_server();
  fs::create_directories(project);
  const std::string id = create_chat_locally();
  const std::string send = "/api/chats/" + id + "/send";
  const std::string msg = json{{"message", "привет"}}.dump();
  std::string wrong = token;
  wrong[20] = wrong[20] == '0' ? '1' : '0';

  // Without a token, or with a wrong one of the same length: 401 before any handler.
  for (const auto& h : std::vector<std::vector<std::string>>{{}, {"X-QYX-Token: " + wrong}, {"Authorization: Bearer " + wrong}}) {
    for (auto [method, path, body] : {std::tuple{"GET", std::string("/api/chats"), std::string()},
                                      {"POST", std::string("/api/chats"), std::string(R"({"title":"x"})")},
                                      {"GET", std::string("/api/agent/poll?client=p1"), std::string()},
                                      {"POST", send, msg}}) {
      auto r = from_peer(method, path, h, body);
      EXPECT_EQ(r.status, 401) << method << " " << path << ": " << r.body;
      EXPECT_EQ(r.body, "access token required");
    }
  }
  EXPECT_EQ(clients().size(), 0u);  // the refused poll registered nobody
  auto listed = qyx::core::parse_json(http_request(port, "GET", "/api/chats").body);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump().find("\"x\""), std::string::npos);  // the refused POST made no chat

  // With the token, in either header, the same routes answer.
  EXPECT_EQ(from_peer("GET", "/api/chats", {"X-QYX-Token: " + token}).status, 200);
  EXPECT_EQ(from_peer("POST", "/api/chats", {"Authorization: Bearer " + token}, R"({"title":"x"})").status, 200);
  EXPECT_EQ(from_peer("GET", "/api/agent/heartbeat?client=p1", {"X-QYX-Token: " + token}).status, 200);
  ASSERT_TRUE(fake.set_chat({fc::answer({"готово"})}));
  auto sent = from_peer("POST", send, {"X-QYX-Token: " + token}, msg);
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_NE(sent.body.find("готово"), std::string::npos) << sent.body;
  // Ping stays open; this machine needs nothing; a foreign Host from here is refused.
  EXPECT_EQ(from_peer("GET", "/api/ping").status, 200);
  EXPECT_EQ(http_request(port, "GET", "/api/chats").status, 200);
  auto rebound = http_request(port, "GET", "/api/chats", {}, {"Host: evil.example:" + std::to_string(port)});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, "host not allowed");
  // The token shows to this machine alone.
  EXPECT_EQ(http_request(port, "GET", "/api/access/token").body.find(token) != std::string::npos, true);
  EXPECT_EQ(from_peer("GET", "/api/access/token", {"X-QYX-Token: " + token}).status, 403);

  auto exported = http_request(port, "GET", "/api/chats/" + id + "/export?format=json");
  EXPECT_EQ(exported.body.find(token), std::string::npos);
  server->child().kill_tree(15);
  server->wait_exit();
  expect_token_nowhere(t.path(), token, {server->out(), server->err()});
}

TEST_F(NetAccess, TheRealClientTakesAJobFromAnotherMachineOnlyWithTheToken) {
  RUN_IN_OWN_NETNS();
  start_server();
  fs::create_directories(project);
  const std::string url = "http://" + std::string(kPeer) + ":" + std::to_string(port);

  auto refused = ClientProcess::start(t / "refused", url, {{"QYX_POLLERS", "1"}}, client_bin());
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->wait_ready()) << refused->err();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (refused->err().find("сервер требует токен доступа") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(refused->err().find("[qyx-client] WARN сервер требует токен доступа"), std::string::npos) << refused->err();
  EXPECT_EQ(clients().size(), 0u);

  auto client = ClientProcess::start(t / "client", url, {{"QYX_POLLERS", "1"}, {"QYX_SERVER_TOKEN", token}}, client_bin());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->wait_ready()) << client->err();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (clients().size() != 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(clients().size(), 1u) << clients().dump() << client->err();
  EXPECT_TRUE(clients()[0][0].get<std::string>().ends_with("-" + std::to_string(client->child().pid()) + "-0"));

  // A turn of the client's page runs its command on the client, which takes it through the hub
  // from 10.9.9.1; a turn sent through the API, with no client of its own, never goes to a
  // client of another machine.
  const std::string id = create_chat_locally();
  const auto turn = [&](const std::vector<std::string>& headers) {
    EXPECT_TRUE(fake.set_chat({fc::stream({fc::tool(0, "call_1", "local_exec", json{{"cmd", "printf hi"}, {"kind", "cmd"}}.dump()),
                                           fc::done()}),
                               fc::answer({"готово"})}));
    SseReader reader(port, "/api/chats/" + id + "/send", json{{"message", "сделай"}}.dump(), headers);
    EXPECT_TRUE(reader.wait_event("done", 60s)) << reader.body();
    std::string result;
    for (const auto& r : fake.requests()) {
      if (!r["path"].get<std::string>().ends_with("/chat/completions")) continue;
      for (const auto& m : r["json"]["messages"])
        if (m["role"] == "tool" && m.value("tool_call_id", "") == "call_1") result = m["content"].get<std::string>();
    }
    fake.reset();
    return result;
  };
  const std::string page = client->page_id();
  ASSERT_FALSE(page.empty());
  const std::string result = turn({"X-QYX-Client: " + page});
  auto v = qyx::core::parse_json(result);
  ASSERT_TRUE(v && v->is_object()) << result;
  EXPECT_EQ((*v)["stdout"], "hi") << result;
  const std::string api = turn({});
  EXPECT_NE(api.find("нет подключённого клиента"), std::string::npos) << api;
  // The client without the token took nothing and said so once.
  const std::string log = refused->err();
  EXPECT_EQ(log.find("сервер требует токен доступа"), log.rfind("сервер требует токен доступа")) << log;

  client->child().kill_tree(15);
  refused->child().kill_tree(15);
  client->child().wait_for(20s);
  refused->child().wait_for(20s);
  server->child().kill_tree(15);
  server->wait_exit();
  expect_token_nowhere(t.path(), token, {server->out(), server->err(), client->out(), client->err(), refused->out(), refused->err()});
}
