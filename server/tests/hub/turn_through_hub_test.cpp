// A chat turn whose hub is the real one, serving its routes on loopback: the tool list asks the
// scripted client for its MCP catalogue, the automatic project map asks it for a semantic
// search, and the embedding key those jobs carry reaches the client but no log or trace.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <sstream>

#include "agent/agent_turn.hpp"
#include "agent/prompt_services.hpp"
#include "app/api_router.hpp"
#include "base/settings.hpp"
#include "catalog/tool_registry.hpp"
#include "hub/client_hub.hpp"
#include "llm/tokenizer.hpp"
#include "store/chat_ops.hpp"
#include "store/trace.hpp"
#include "tests/fixtures/event_collector.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/scripted_client.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fc = qyx::testing::fake_chat;

constexpr const char* kMarker = "emb-key-MARKER-5f1c";

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TurnThroughHub : ::testing::Test, testing::LoopbackTurn {
  void SetUp() override {
    ASSERT_TRUE(ready()) << setup_error();
    agent::install_prompt_services({});
    auto started = loop.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    std::filesystem::create_directories(project);
  }

  agent::TurnArgs args(testing::Collector& c) {
    agent::TurnArgs a = turn_args(c.sender(), "как устроен модуль сборки в проекте?");
    a.project_path = project.string();
    a.hub = state.hub;
    return a;
  }
  agent::TurnDeps deps() {
    agent::TurnDeps d;
    d.tool_list = agent::tool_list_builder({.catalog = catalog::tool_registry(), .mcp_cache = &mcp_cache});
    agent::ProjectServices services;
    services.load_embedding_settings = [] {
      llm::EmbeddingSettings e;
      e.url = "http://127.0.0.1:9/embeddings";
      e.model = "emb";
      e.api_key = kMarker;
      return e;
    };
    d.project_map = agent::project_mapper(services);
    return d;
  }
  std::vector<json> request_bodies() const { return bodies(); }
  // Until the scripted client's first poll has registered it with the hub (10 s at most).
  void wait_for_client() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (hub::list_clients(*state.clients).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
  }

  testing::LoopbackHub loop;
  api::AppState& state = loop.state;
  const std::string& base_url = loop.base;
  agent::McpCatalogCache mcp_cache;
  const std::filesystem::path project = home.root() / "proj";
};

TEST_F(TurnThroughHub, ClientJobsOfTheTurnGoThroughTheRealHubAndTheKeyIsNeverWritten) {
  const json catalogue = json::parse(R"({"loading":false,"servers":[{"name":"files","enabled":true,
      "tools":[{"name":"read","description":"read a file","inputSchema":{"type":"object","properties":{}}}]}]})");
  testing::ScriptedClient client(base_url, "c1", "local_exec", {.answer = [&](const json& job) -> json {
                                   if (job["name"] == "local_mcp_catalog") return catalogue;
                                   return json::array();
                                 }});
  wait_for_client();

  fake.set_chat({fc::answer({"готово"})});
  testing::Collector col;
  ::testing::internal::CaptureStderr();
  auto result = agent::run_agent_turn(args(col), deps());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value());

  std::set<std::string> kinds;
  json semantic_job;
  for (const auto& job : client.jobs()) {
    kinds.insert(job["name"].get<std::string>());
    if (job["name"] == "local_semantic") semantic_job = job;
  }
  EXPECT_TRUE(kinds.contains("local_mcp_catalog"));
  ASSERT_TRUE(kinds.contains("local_semantic"));
  EXPECT_EQ(semantic_job["args"]["key"], kMarker);  // the client needs it

  const auto bodies = request_bodies();
  ASSERT_FALSE(bodies.empty());
  bool offered = false;
  for (const auto& t : bodies[0]["tools"]) offered |= t["function"]["name"] == "mcp_files__read";
  EXPECT_TRUE(offered);

  EXPECT_EQ(err.find(kMarker), std::string::npos);
  EXPECT_EQ(read_all(store::trace_file_path(chat_id)).find(kMarker), std::string::npos);
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.root()))
    if (e.is_regular_file() && e.path().extension() != ".sqlite3" && e.path().extension() != ".sqlite3-wal")
      EXPECT_EQ(read_all(e.path()).find(kMarker), std::string::npos) << e.path();
}

TEST_F(TurnThroughHub, WithoutAClientTheTurnAnswersAndTheSemanticRecordFails) {
  fake.set_chat({fc::answer({"готово"})});
  testing::Collector col;
  auto a = args(col);
  auto events = a.tool_events;
  auto result = agent::run_agent_turn(std::move(a), deps());
  ASSERT_TRUE(result.has_value());
  bool failed_with_text = false;
  for (const auto& r : events->value)
    if (r["name"] == "semantic_search" && r["kind"] == "result")
      failed_with_text = r["ok"] == false && r["preview"].get<std::string>().find(hub::kNoClientText) != std::string::npos;
  EXPECT_TRUE(failed_with_text);
}

// A client whose catalogue lists no server, done loading, is asked once for the round's tool
// list, and the round's model request follows at once: no pause of the fetch loop before it.
TEST_F(TurnThroughHub, AClientWithoutMcpServersDelaysNoModelRequest) {
  auto now = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  std::atomic<double> answered{0};
  testing::ScriptedClient client(base_url, "c1", "local_mcp_catalog", {.answer = [&](const json& job) -> json {
                                   if (job["name"] != "local_mcp_catalog") return json::array();
                                   answered = now();
                                   return json{{"loading", false}, {"servers", json::array()}};
                                 }});
  // Loaded before the clock starts: the first count of a process reads the tokenizer.
  (void)llm::count_tokens("x");
  wait_for_client();
  fake.set_chat({fc::answer({"готово"})});
  testing::Collector col;
  auto a = args(col);
  a.project_path.clear();  // no project map: the tool list is the only client job before the request
  ASSERT_TRUE(agent::run_agent_turn(std::move(a), deps()).has_value());
  double first = 0;
  for (const auto& r : fake.requests())
    if (r["path"].get<std::string>().ends_with("/chat/completions")) {
      first = r["time"].get<double>();
      break;
    }
  ASSERT_GT(first, 0);
  ASSERT_GT(answered.load(), 0);
  // The fetch loop's next step after an answer it did not take as final would be its pause.
  const double pause = std::chrono::duration<double>(agent::McpFetchLimits{}.pause).count();
  EXPECT_LT(first - answered, pause) << "the first model request came " << first - answered << " s after the answer";
  std::size_t asks = 0;
  for (const auto& job : client.jobs()) asks += job["name"] == "local_mcp_catalog";
  EXPECT_EQ(asks, 1u);
}

}  // namespace
}  // namespace qyx
