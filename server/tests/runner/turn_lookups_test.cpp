// The send's outside look-ups: the client's MCP catalogue through the hub, and the detection of
// a local embeddings server.
#include <gtest/gtest.h>

#include "agent/mcp_catalog.hpp"
#include "base/settings.hpp"
#include "llm/embedding_detect.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/scripted_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::FakeLlm;
using qyx::testing::ScriptedHub;
using qyx::testing::TempHome;

TEST(LocalMcpCatalog, AsksAgainWhileLoadingAndStopsOnceLoaded) {
  auto hub = std::make_shared<ScriptedHub>();
  const json loading = {{"loading", true}, {"servers", {{{"name", "a"}, {"enabled", true}, {"tools", json::array()}}}}};
  hub->answer("local_mcp_catalog", loading);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(agent::load_local_mcp_catalog(hub), loading);
  EXPECT_EQ(hub->count("local_mcp_catalog"), 34u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 33 * 300ms);
  EXPECT_EQ(hub->jobs().front().args, json::object());

  // Done loading, with nothing enabled: at once (the tool-list fetch would ask again).
  auto done = std::make_shared<ScriptedHub>();
  done->answer("local_mcp_catalog", json{{"loading", false}, {"servers", json::array()}});
  EXPECT_EQ(agent::load_local_mcp_catalog(done)["loading"], false);
  EXPECT_EQ(done->count("local_mcp_catalog"), 1u);

  EXPECT_EQ(agent::load_local_mcp_catalog(nullptr), (json{{"servers", json::array()}}));
}

// With no client at all nobody is loading a catalogue: both fetches answer empty after one ask,
// while a client that fails its job (it is there, perhaps still starting) is asked again.
TEST(LocalMcpCatalog, NoClientIsAnEmptyCatalogueAtOnce) {
  for (const char* text : {"нет живого клиента", "нет подключённого клиента (запусти qyx-client и укажи сервер)"}) {
    auto none = std::make_shared<ScriptedHub>();
    none->fail("local_mcp_catalog", text);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(agent::load_local_mcp_catalog(none), (json{{"servers", json::array()}})) << text;
    EXPECT_EQ(agent::fetch_mcp_catalog(none), (json{{"servers", json::array()}})) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << text;
    EXPECT_EQ(none->count("local_mcp_catalog"), 2u) << text;
  }
  auto failing = std::make_shared<ScriptedHub>();
  failing->fail("local_mcp_catalog", "local job failed: boom");
  agent::McpFetchLimits quick;
  quick.pause = 1ms;
  EXPECT_EQ(agent::load_local_mcp_catalog(failing, quick), (json{{"servers", json::array()}}));
  EXPECT_EQ(failing->count("local_mcp_catalog"), 34u);
}

TEST(EmbeddingDetect, LocalBaseListedAndEmbeddingRemembered) {
  TempHome home;
  home.env.unset("QYX_EMBED_URL");
  FakeLlm fake(json{{"routes", {{{"method", "GET"}, {"path", "/v1/models"}, {"json", {{"data", {{{"id", "emb-1"}}, {{"id", "x"}}}}}}},
                                {{"method", "POST"}, {"path", "/v1/embeddings"}, {"json", {{"data", json::array()}}}}}}});
  ASSERT_TRUE(fake.ok()) << fake.error();
  home.env.set("QYX_LLM_API_BASE", fake.api_base() + "//");
  const auto s = llm::load_embedding_settings();
  EXPECT_EQ(s.url, fake.api_base() + "/embeddings");
  EXPECT_EQ(s.model, "emb-1");
  const auto file = json::parse(qyx::testing::read_text(base::resolve_data_dir() / "embeddings.json"));
  EXPECT_EQ(file, (json{{"url", fake.api_base() + "/embeddings"}, {"model", "emb-1"}, {"api_key", ""}}));
  const json reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["json"], (json{{"input", "ping"}, {"model", "emb-1"}}));
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
  // Remembered: no probe later.
  EXPECT_EQ(llm::load_embedding_settings().url, s.url);
  EXPECT_EQ(fake.total_hits(), 2);
}

TEST(EmbeddingDetect, RefusedEmbeddingWritesNothingAndRemoteBasesAreNotTried) {
  TempHome home;
  home.env.unset("QYX_EMBED_URL");
  FakeLlm fake(json{{"routes", {{{"method", "GET"}, {"path", "/v1/models"}, {"json", {{"data", {{{"id", "m"}}}}}}},
                                {{"method", "POST"}, {"path", "/v1/embeddings"}, {"status", 400}}}}});
  ASSERT_TRUE(fake.ok()) << fake.error();
  home.env.set("QYX_LLM_API_BASE", fake.api_base());
  EXPECT_EQ(llm::load_embedding_settings().url, "");
  EXPECT_FALSE(std::filesystem::exists(base::resolve_data_dir() / "embeddings.json"));
  EXPECT_EQ(fake.hits("POST", "/v1/embeddings"), 1);

  // A base that is not on this machine (same endpoint, other host name) is never asked.
  fake.reset();
  home.env.set("QYX_LLM_API_BASE", "http://remote.invalid:" + std::to_string(fake.port()) + "/v1");
  EXPECT_EQ(llm::load_embedding_settings().url, "");
  EXPECT_EQ(fake.total_hits(), 0);
}
