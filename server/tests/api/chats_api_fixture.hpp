// The chats API through the server's own router on loopback, for the chats API tests: a real
// chat store in a temporary data folder (read back with the sqlite3 program), the scripted LLM
// endpoint, and helpers to make chats, send requests and make the store refuse writes.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "base/settings.hpp"
#include "common/net/http_server.hpp"
#include "llm/profile_store.hpp"
#include "runner/turn_tasks.hpp"
#include "store/chat_ops.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::testing {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test gets its own data folder, store, registries and server. The server's router and the
// test share them through state, so a test can change the store directly and see the effect in the
// next reply.
class ChatsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears settings inherited from the machine. This has to come before resolve_data_dir and the
    // server start, or a test could work on a real data folder.
    for (const char* v : {"QYX_LLM_API_BASE", "QYX_LLM_API_KEY", "QYX_LLM_MODEL", "QYX_CONTEXT_SIZE", "QYX_DATA_DIR",
                          "QYX_TRACE_DIR", "QYX_TRACE", "QYX_DIAG_LOG", "QYX_CHECKPOINT_SECS",
                          "QYX_DISCONNECT_GRACE_SECS"})
      home.env.unset(v);
    home.env.set("APPDATA", (home / "appdata").string());
    ASSERT_TRUE(fake.ok()) << fake.error();
    auto s = store::open_chat_store(base::resolve_data_dir());
    ASSERT_TRUE(s) << s.error();
    state.store = *s;
    state.clients = std::make_shared<hub::ClientRegistry>();
    state.generations = std::make_shared<runner::GenerationRegistry>();
    // Port 0 lets the system pick a free port, which request then asks the server for.
    auto srv = net::Server::bind(app::build_api_router(state), "127.0.0.1", 0);
    ASSERT_TRUE(srv) << srv.error();
    server = std::move(*srv);
    server->start();
  }
  void TearDown() override {
    // Turn threads get up to 20 seconds to end before the server goes. EXPECT lets the clean-up
    // continue after a timeout.
    EXPECT_TRUE(runner::turn_tasks().wait_idle(20s)) << "turn threads left running";
    server.reset();
  }

  // The chats API of a server started with the scripted endpoint as its own LLM.
  void use_fake_endpoint() {
    home.env.set("QYX_LLM_API_BASE", fake.api_base());
    home.env.set("QYX_LLM_API_KEY", "k");
    home.env.set("QYX_LLM_MODEL", "m1");
  }

  // An empty content_type sends no such header.
  HttpReply request(const std::string& method, const std::string& path, const std::string& body = {},
                                  const std::string& content_type = "application/json") {
    std::vector<std::string> headers;
    if (!content_type.empty()) headers.push_back("Content-Type: " + content_type);
    return http_request(server->port(), method, path, body, headers);
  }
  json get_json(const std::string& path) {
    auto r = request("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    // With exceptions off, bad JSON gives a discarded value, so the caller's checks fail instead
    // of the test throwing.
    return json::parse(r.body, nullptr, false);
  }
  // The change is a second write, an update after the insert.
  std::string new_chat(const std::function<void(store::Chat&)>& change = {}) {
    auto c = store::create_chat(*state.store, "c", "");
    EXPECT_TRUE(c);
    if (change) EXPECT_TRUE(store::update_chat(*state.store, c->id, change));
    return c->id;
  }
  // The result is dereferenced unchecked, so the id must exist.
  store::Chat chat(const std::string& id) { return *store::load_chat(*state.store, id); }
  std::string db() const { return (base::resolve_data_dir() / "chats.sqlite3").string(); }
  // The query sits inside double quotes in a shell command, so it must not contain any itself.
  std::string sql(const std::string& query) { return command_output("sqlite3 '" + db() + "' \"" + query + "\""); }
  // The statement kind also names the trigger. It acts on the chats table only, and reads go on
  // working.
  void fail_writes(const std::string& on) {
    ASSERT_EQ(sql("CREATE TRIGGER no_" + on + " BEFORE " + on +
                  " ON chats BEGIN SELECT RAISE(ABORT, 'disk full'); END;"),
              "");
  }
  // A failed ASSERT here leaves only this helper, and the calling test runs on.
  static void save_profiles(std::vector<llm::Profile> profiles, std::string active) {
    ASSERT_TRUE(llm::save_llm_profiles(llm::ProfilesFile{std::move(profiles), std::move(active)}));
  }
  static llm::Profile profile(std::string name, std::string base, std::string model, std::uint64_t context = 128000) {
    llm::Profile p;
    p.name = std::move(name);
    p.apiBase = std::move(base);
    p.model = std::move(model);
    p.apiKey = "k";
    p.maxContextTokens = context;
    return p;
  }

  // Declared first and so destroyed last, after the server and the store that use the folder.
  TempHome home;
  FakeLlm fake;
  api::AppState state;
  std::unique_ptr<net::Server> server;
};

}  // namespace qyx::testing
