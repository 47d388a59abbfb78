// The per-chat settings routes of the real server: what the page sends from the chat
// parameters window (parameters, an own LLM configuration on the scripted endpoint, packs, web
// search) comes back in the chat's views, and the context view sees the same endpoint.
#include <gtest/gtest.h>

#include "common/core/json_read.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/sse_reader.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Members are destroyed in reverse order, so the server goes before the fake endpoint and the
// temporary folder it works with. Keep `server` declared last.
struct ChatSettings : ::testing::Test {
  TempDir t;
  int port = free_port();
  // The endpoint lists a single model, "own", with a context length of 16384. The tests never send
  // that number, so wherever a view shows it the server must have read it from this list.
  FakeLlm fake{json{{"routes",
                     {{{"method", "GET"},
                       {"path", "/v1/models"},
                       {"json", {{"data", {{{"id", "own"}, {"context_length", 16384}}}}}}}}}}};
  std::unique_ptr<ServerProcess> server;
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    auto env = isolated_env(t.path(), port);
    // The server's default endpoint is deliberately not the fake one. A request that `fake`
    // records therefore comes from the chat's own configuration, and "global" in a view means the
    // chat still follows the environment.
    env["QYX_LLM_API_BASE"] = "http://127.0.0.1:9/v1";
    env["QYX_LLM_MODEL"] = "global";
    server = ServerProcess::start(env, {}, qyx::testing::server_bin());
    ASSERT_TRUE(server && server->wait_ready()) << (server ? server->err() : "");
  }
  // A null body sends no body and no content type, while an empty object is still sent as `{}`. A
  // wrong status fails the test but does not stop it, and a reply that is not JSON comes back as a
  // JSON string holding the raw text.
  json call(const std::string& method, const std::string& path, const json& body = nullptr, int want = 200) {
    // Both branches name the same client, page-1, which the first test later looks for in the
    // access file on disk.
    auto r = body.is_null() ? http_request(port, method, path, "", {"X-QYX-Client: page-1"})
                            : http_request(port, method, path, body.dump(),
                                           {"Content-Type: application/json", "X-QYX-Client: page-1"});
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    auto v = qyx::core::parse_json(r.body);
    return v ? *v : json(r.body);
  }
};

}  // namespace

TEST_F(ChatSettings, ThePagesChoicesReachTheChat) {
  const std::string id = call("POST", "/api/chats", json::object())["id"];
  const std::string base = "/api/chats/" + id;

  json params = call("PATCH", base + "/params", {{"temperature", 0.4}, {"max_tokens", 900}, {"reasoning_effort", "medium"}});
  EXPECT_EQ(params["temperature"], 0.4);
  EXPECT_EQ(params["max_tokens"], 900);

  // Read before any choice is made: an empty profile with the environment's model is the automatic
  // state.
  json automatic = call("GET", base + "/llm");
  EXPECT_EQ(automatic["model"], "global");
  EXPECT_EQ(automatic["profile"], "");

  // The name is left empty, so the server has to supply the label. The address carries an extra
  // trailing slash, yet the view below must show it exactly as `fake.api_base()` does.
  json own = call("POST", base + "/llm",
                  {{"profile", ""},
                   {"config", {{"name", ""}, {"apiBase", fake.base_url() + "/"}, {"model", "own"}, {"apiKey", "sk-1"}}}});
  EXPECT_EQ(own["profile"], "Чат: свой");
  EXPECT_EQ(own["max_context"], 16384);
  json view = call("GET", base + "/llm");
  EXPECT_EQ(view["api_base"], fake.api_base());
  EXPECT_EQ(view["custom"], true);
  EXPECT_EQ(view["configured"], true);
  EXPECT_EQ(view["max_context"], 16384);
  // One request with the bearer key is enough; those without the header read as "" and do not
  // count.
  bool keyed = false;
  for (const auto& r : fake.requests()) keyed = keyed || r["headers"].value("authorization", "") == "Bearer sk-1";
  EXPECT_TRUE(keyed) << fake.requests().dump();

  EXPECT_EQ(call("POST", base + "/tools", {{"packs", {"git", "web"}}})["packs"], json({"git", "web"}));
  EXPECT_EQ(call("POST", base + "/websearch", {{"enabled", false}})["web_search"], false);

  // Read after all the changes, so a later one that overwrote an earlier one would show here.
  const json chat = call("GET", base);
  EXPECT_EQ(chat["temperature"], 0.4);
  EXPECT_EQ(chat["reasoning_effort"], "medium");
  EXPECT_EQ(chat["tool_packs"], json({"git", "web"}));
  EXPECT_EQ(chat["web_search"], false);
  EXPECT_EQ(chat["llm_profile"], "Чат: свой");
  // The key was sent and used above, but the chat's view must not hand it back.
  EXPECT_FALSE(chat["llm_snapshot"].contains("apiKey"));
  EXPECT_EQ(chat["stats"]["ctx_tokenizer"], "deepseek_v4_tokenizer.json");

  const json context = call("GET", base + "/context");
  EXPECT_EQ(context["model"], "own");
  EXPECT_EQ(context["context_limit"], 16384);
  EXPECT_GT(context["schema"]["tools"], 0);
  EXPECT_GT(context["system_chars"], 0);

  const std::string clients = read_text(t / "h" / "data" / "clients_access.json");
  EXPECT_NE(clients.find("page-1"), std::string::npos) << clients;
}

TEST_F(ChatSettings, ChosenPacksAndServersHoldThroughTheTurns) {
  const std::string id = call("POST", "/api/chats", json::object())["id"];
  const std::string base = "/api/chats/" + id;
  call("POST", base + "/llm", {{"profile", ""}, {"config", {{"name", ""}, {"apiBase", fake.base_url() + "/"}, {"model", "own"}}}});
  EXPECT_EQ(call("POST", base + "/tools", {{"packs", {"core", "fem"}}})["packs"], json({"core", "fem"}));
  EXPECT_EQ(call("POST", base + "/mcp", {{"servers", {"fake"}}})["servers"], json({"fake"}));

  // Two turns whose prompts the plan and the brief would give other packs and servers.
  for (const char* prompt : {"найди в интернете свежую документацию по http", "закоммить изменения в git"}) {
    // Each turn gets its own script of one plain answer, and `reset` at the end of the pass clears
    // the way for the next.
    ASSERT_TRUE(fake.set_chat({fake_chat::answer({"ok"})}));
    SseReader reader(port, base + "/send", json{{"message", prompt}}.dump());
    // The views below are read only once the turn is over, when whatever it changed should be
    // visible.
    ASSERT_TRUE(reader.wait_event("done", 60s)) << reader.body();
    reader.leave();

    // The choice itself must stay exactly as made, whereas the working lists checked further down
    // only have to contain it.
    EXPECT_EQ(call("GET", base + "/tools")["packs"], json({"core", "fem"})) << prompt;
    const json chat = call("GET", base);
    EXPECT_EQ(chat["chosen_mcp_servers"], json({"fake"})) << prompt;
    const json servers = chat["mcp_servers"];
    EXPECT_NE(std::find(servers.begin(), servers.end(), "fake"), servers.end()) << servers;
    // The turn worked with the chosen packs, and what the brief added beside them.
    const json packs = chat["tool_packs"];
    for (const char* p : {"core", "fem"}) EXPECT_NE(std::find(packs.begin(), packs.end(), p), packs.end()) << packs;
    fake.reset();
  }

  // The user's next choice replaces the old one; none hands the packs back to the plan.
  EXPECT_EQ(call("POST", base + "/tools", {{"packs", {"git"}}})["packs"], json({"git"}));
  EXPECT_EQ(call("GET", base + "/tools")["packs"], json({"git"}));
  // The empty array is spelled out because a bare `{}` here would become JSON null instead of an
  // empty list.
  call("POST", base + "/tools", {{"packs", json::array()}});
  // With no choice left the field reads as null, not as an empty list.
  EXPECT_EQ(call("GET", base)["chosen_packs"], nullptr);
}
