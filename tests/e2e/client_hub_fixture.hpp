// The real server and the real client beside it on loopback, with the fake model: a chat in a
// project folder whose turns call one tool, and the tool message the model was given.
#pragma once
#include <gtest/gtest.h>

#include <thread>

#include "common/core/json_read.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/client_process.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/sse_reader.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::testing {

using namespace std::chrono_literals;

struct ClientHubFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    auto env = isolated_env(t.path(), port);
    fake.point_server_at(env);
    for (const auto& [k, v] : server_env) env[k] = v;
    server = ServerProcess::start(env, {}, server_bin());
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
    client = ClientProcess::start(t / "client", "http://127.0.0.1:" + std::to_string(port),
                                  client_env, client_bin());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_ready()) << client->out() << client->err();
    started = std::chrono::steady_clock::now();
    fs::create_directories(project);
  }

  nlohmann::json clients() {
    auto r = http_request(port, "GET", "/api/agent/clients");
    auto v = qyx::core::parse_json(r.body);
    return v ? (*v)["clients"] : nlohmann::json();
  }
  bool wait_clients(std::size_t n, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (clients().size() == n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Plays one turn whose model calls `tool` with `args` and then answers; the tool's result as
  // the model was given it. `seen`, when given, gets every request the fake endpoint took.
  std::string tool_result(const std::string& tool, const nlohmann::json& args, const std::string& message = "сделай",
                          nlohmann::json* seen = nullptr) {
    if (chat_id.empty()) {
      auto created = http_request(port, "POST", "/api/chats", nlohmann::json{{"title", "t"}, {"project_path", project.string()}}.dump(),
                                  {"Content-Type: application/json"});
      chat_id = nlohmann::json::parse(created.body)["id"];
    }
    EXPECT_TRUE(fake.set_chat({fake_chat::stream({fake_chat::tool(0, "call_1", tool, args.dump()), fake_chat::done()}), fake_chat::answer({"готово"})}));
    SseReader reader(port, "/api/chats/" + chat_id + "/send", nlohmann::json{{"message", message}}.dump());
    EXPECT_TRUE(reader.wait_event("done", 60s)) << reader.body();
    std::string found = tool_message("call_1");
    EXPECT_FALSE(found.empty()) << reader.body();
    if (seen) *seen = fake.requests();
    fake.reset();
    return found;
  }

  // The tool message of the call as the model was last given it; "" when it never was.
  std::string tool_message(const std::string& call_id) {
    std::string found;
    for (const auto& r : fake.requests()) {
      if (!r["path"].get<std::string>().ends_with("/chat/completions")) continue;
      for (const auto& m : r["json"]["messages"])
        if (m["role"] == "tool" && m.value("tool_call_id", "") == call_id && m["content"].is_string())
          found = m["content"].get<std::string>();
    }
    return found;
  }

  // Set over the server's and the client's defaults before SetUp.
  std::map<std::string, std::string> server_env;
  std::map<std::string, std::string> client_env{{"QYX_POLLERS", "3"}};
  TempDir t;
  int port = free_port();
  FakeLlm fake;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<ClientProcess> client;
  std::chrono::steady_clock::time_point started;
  fs::path project = t / "proj";
  std::string chat_id;
};

}  // namespace qyx::testing
